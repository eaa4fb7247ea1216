// The one way the application opens web pages and System Settings panes. The external URL
// opener implements it (it logs and reports a failed open itself); the store uses it for the
// privacy pane of the permission recovery.
//
// open() is called on the main thread and returns at once. `operation` is a short kebab-case
// name of the caller's purpose ("open-system-audio-settings"). `done` (may be empty) runs once,
// on the main thread and never inside open(), with true when the address was opened.
#pragma once

#include <functional>
#include <string>

namespace marlo {

class LiveExternalURLOpening {
 public:
  virtual ~LiveExternalURLOpening() = default;
  virtual void open(const std::string& url, const std::string& operation, std::function<void(bool opened)> done) = 0;
  // Whether this desktop has anything that opens `url` (the sound settings, say); a button that
  // could only fail is not offered.
  virtual bool canOpen(const std::string& url) const {
    (void)url;
    return true;
  }
};

// The screen and system audio recording privacy pane. This platform has no handler for the
// address: canOpen() says so, and opening it fails, which ends the permission recovery's wait at
// once.
inline constexpr const char* kSystemAudioSettingsURL =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_ScreenCapture";

}  // namespace marlo
