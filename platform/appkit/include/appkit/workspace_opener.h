// Handing an address to the desktop: the web browser for https pages, and the desktop's own
// sound settings for the sound-settings pane (kSoundSettingsDestination) where one is installed.
// The interface is free of Qt so code above it (the external URL opener) and its tests need no
// toolkit.
//
// Contract of open(url, configuration, handler):
//   - called on the main thread; returns at once, never calls the handler inside the call;
//   - the handler runs exactly once, on a thread of the implementation's choosing, with nothing
//     when the address was handed over and an OpenError when it was not;
//   - the URL is only ever passed as data (one argument of a program), never through a shell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace appkit {

// Why an address did not open. `domain` and `code` identify the failure for telemetry
// ("xdg-open" with the program's exit status, say); `typeName` names the kind of error for the
// log; `message` is a sentence for a person, which may carry the address.
struct OpenError {
  std::string domain;
  std::int64_t code = 0;
  std::string typeName;
  std::string message;
  bool operator==(const OpenError&) const = default;
};

// The workspace's own failures (domain kWorkspaceErrorDomain, type kWorkspaceErrorTypeName).
inline constexpr const char* kWorkspaceErrorDomain = "com.marlo.live.workspace";
inline constexpr const char* kWorkspaceErrorTypeName = "appkit::WorkspaceError";
enum class WorkspaceErrorCode : std::int64_t {
  unsupportedDestination = 1,  // a System Settings pane: this desktop has no handler for it
  unsupportedScheme = 2,       // anything but an https address
  malformedAddress = 3,        // an https address with no host, or with control bytes
};

// The options of one open; this desktop honours none beyond the defaults, so it is empty.
struct OpenConfiguration {};

using OpenHandler = std::function<void(std::optional<OpenError> error)>;

class WorkspaceOpener {
 public:
  virtual ~WorkspaceOpener() = default;
  virtual void open(const std::string& url, const OpenConfiguration& configuration, OpenHandler handler) = 0;
  // Whether open() can hand the address to something at all: false for an address it refuses
  // before running anything. Callers use it not to offer what cannot work.
  virtual bool canOpen(const std::string& url) const;
};

// The scheme System Settings panes use; such addresses are refused with unsupportedDestination,
// except the sound-settings pane where the workspace knows the desktop's sound settings.
inline constexpr const char* kSystemSettingsScheme = "x-apple.systempreferences";
inline constexpr const char* kSoundSettingsDestination = "x-apple.systempreferences:com.apple.Sound-Settings.extension";

// The check every implementation applies before anything runs: nothing for an https address
// with a host and no control bytes, else the error to report.
std::optional<OpenError> validateOpenableURL(const std::string& url);

}  // namespace appkit
