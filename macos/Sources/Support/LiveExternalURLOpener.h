// The one way the application opens web pages and System Settings panes.
//
// open(url, operation, completion) hands the address to the workspace and returns. When the
// workspace reports an error, on the thread it reports from:
//   1. one error line, category "external-url":
//      "External URL open failed operation=%{public}s error_type=%{public}s error_message=%{private}s"
//      with the operation, the error's type name and its message (redacted in the log);
//   2. the failure goes to telemetry (the report function, given the operation and the error as
//      a PlatformError with the workspace's domain and code).
// Then, error or not, a completion given by the caller is posted to the main executor with true
// when the address opened; it never runs inside open() or on the workspace's thread. A success
// logs and reports nothing.
//
// `operation` is a short kebab-case name of the caller's purpose: "open-support",
// "open-system-audio-settings", "open-system-audio-settings-setup", "open-sound-settings",
// "open-latest-download".
//
// Threads: open() on the main thread. The workspace may call back on any thread; what runs there
// (the log sink and the report function) must be callable from any thread.
#pragma once

#include <functional>
#include <string>

#include "Models/LiveError.h"
#include "appkit/workspace_opener.h"
#include "dispatch/executor.h"
#include "foundation/log.h"

namespace marlo {

class LiveExternalURLOpener {
 public:
  using WorkspaceOpen =
      std::function<void(const std::string& url, const appkit::OpenConfiguration& configuration, appkit::OpenHandler handler)>;
  using FailureReport = std::function<void(const std::string& operation, const PlatformError& error)>;

  // `main` outlives every open; an empty `report` reports nothing.
  LiveExternalURLOpener(dispatch::Executor& main, WorkspaceOpen workspaceOpen, FailureReport report);

  // A workspace opener as the workspace function; `workspace` outlives the returned function.
  static WorkspaceOpen opening(appkit::WorkspaceOpener& workspace);

  void open(const std::string& url, const std::string& operation, std::function<void(bool opened)> completion = {});

 private:
  dispatch::Executor& main_;
  WorkspaceOpen workspaceOpen_;
  FailureReport report_;
};

// Subsystem "com.marlo.live", category "external-url"; made on first use.
const foundation::Logger& externalURLLogger();

}  // namespace marlo
