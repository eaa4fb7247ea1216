// The one way the application opens web pages and System Settings panes.
//
// open(url, operation, completion) hands the address to the workspace and returns. When the
// workspace reports an error, on the thread it reports from:
//   1. one error line, category "external-url":
//      "External URL open failed operation=%{public}s error_type=%{public}s error_message=%{private}s"
//      with the operation, the error's type name and its message (redacted in the log);
//   2. LiveTelemetryEvent::externalURLOpenFailure(operation, error) is captured, the error a
//      PlatformError with the workspace's domain, code, type name and message.
// Then, error or not, a completion given by the caller is posted to the main executor with true
// when the address opened; it never runs inside open() or on the workspace's thread. A success
// logs and reports nothing.
//
// `operation` is a short kebab-case name of the caller's purpose: "open-support",
// "open-system-audio-settings", "open-system-audio-settings-setup", "open-sound-settings",
// "open-latest-download".
//
// Threads: open() on the main thread. The workspace may call back on any thread; what runs there
// (the log sink and the telemetry port) is callable from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Models/LiveError.h"
#include "Support/LiveExternalURLOpening.h"
#include "Support/LiveTelemetryReporting.h"
#include "appkit/workspace_opener.h"
#include "dispatch/executor.h"
#include "foundation/log.h"

namespace marlo {

class LiveExternalURLOpener final : public LiveExternalURLOpening {
 public:
  using WorkspaceOpen =
      std::function<void(const std::string& url, const appkit::OpenConfiguration& configuration, appkit::OpenHandler handler)>;

  using WorkspaceCanOpen = std::function<bool(const std::string& url)>;

  // `main` outlives every open. A null `telemetry` is the process's LiveTelemetry::shared(),
  // which does nothing until telemetry was started. An empty `canOpen` answers with
  // appkit::validateOpenableURL.
  LiveExternalURLOpener(dispatch::Executor& main, WorkspaceOpen workspaceOpen,
                        std::shared_ptr<LiveTelemetryReporting> telemetry = nullptr, WorkspaceCanOpen canOpen = {});

  // A workspace opener as the workspace functions; `workspace` outlives the returned functions.
  static WorkspaceOpen opening(appkit::WorkspaceOpener& workspace);
  static WorkspaceCanOpen canOpening(const appkit::WorkspaceOpener& workspace);

  void open(const std::string& url, const std::string& operation, std::function<void(bool opened)> completion) override;
  bool canOpen(const std::string& url) const override;
  void open(const std::string& url, const std::string& operation) { open(url, operation, {}); }

 private:
  dispatch::Executor& main_;
  WorkspaceOpen workspaceOpen_;
  WorkspaceCanOpen canOpen_;
  std::shared_ptr<LiveTelemetryReporting> telemetry_;
};

// Subsystem "com.marlo.live", category "external-url"; made on first use.
const foundation::Logger& externalURLLogger();

}  // namespace marlo
