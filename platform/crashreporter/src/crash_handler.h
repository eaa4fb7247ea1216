// Installing the crash handler and reading the markers of earlier runs (see crash_handler.h in
// the public headers for the whole picture).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "crashreporter/marker.h"

namespace crashreporter::detail {

struct CrashHandlerConfig {
  std::filesystem::path stateFolder;  // a private folder
  std::string markerHeader;
  bool terminationSignal = false;
  bool uncaughtExceptions = true;
};

// Creates this run's marker and installs the handlers. False (with the reason) when it is
// already installed in this process, unavailable in this build, or the marker cannot be made.
bool installCrashHandler(const CrashHandlerConfig& config, std::string* why);

// This run's marker, when the handler is installed.
std::optional<std::filesystem::path> ownMarker();

// A clean exit: deletes this run's marker. Its descriptor stays open, so a crash later in the
// exit never writes into a descriptor the process has reused.
void removeOwnMarker() noexcept;

// For each marker in `folder` that no live run holds (at most `limit`): a marker with a body is
// passed to `onCrash` and deleted once that returns true (false keeps it for the next start);
// a marker without one (a kill, SIGTERM, power loss) is deleted.
void collectMarkers(const std::filesystem::path& folder, std::size_t limit,
                    const std::function<bool(const MarkerRecord&)>& onCrash);

}  // namespace crashreporter::detail
