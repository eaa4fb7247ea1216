// The application's delegate: it makes the process a tray application at launch, starts
// first-run setup, holds back every request to quit until the graceful shutdown has run, and
// removes the tray icon as the process ends.
//
// Launch (applicationDidFinishLaunching):
//   1. activation policy accessory;
//   2. a task on the next turn of the main executor, holding the setup coordinator weakly, that
//      starts it if it still exists (it shows the tray icon when setup is complete, the setup
//      window otherwise);
//   3. breadcrumb "app.lifecycle" / "Application finished launching" {"operation": "finish-launch"}.
//
// Request to quit (applicationShouldTerminate):
//   no shutdown coordinator, shutdown complete, or termination permitted early ─▶ now
//   already deferring                                     ─▶ later, nothing else
//   otherwise: deferring; shutdown(), whose end replies true to the application ─▶ later
// There is no time-out: the reply waits for the whole shutdown (the engine bounds its own stop).
//
// Termination (applicationWillTerminate): stops the tray icon, when there is one.
//
// Main thread only. The references are set by the application object once it has built them.
#pragma once

#include <memory>

#include "App/Lifecycle/LiveShutdownCoordinator.h"
#include "Support/LiveTelemetryReporting.h"
#include "appkit/live_application.h"
#include "dispatch/executor.h"

namespace marlo {

class LiveStatusItemController;

inline constexpr const char* kFinishLaunchingBreadcrumb = "Application finished launching";

// What the delegate starts at launch: the first-run setup coordinator.
class LiveSetupStarting {
 public:
  virtual ~LiveSetupStarting() = default;
  virtual void start() = 0;
};

class LiveAppDelegate final : public appkit::ApplicationDelegate {
 public:
  // `telemetry` and `mainExecutor` outlive the delegate.
  LiveAppDelegate(LiveTelemetryReporting& telemetry, dispatch::Executor& mainExecutor);
  ~LiveAppDelegate() override;
  LiveAppDelegate(const LiveAppDelegate&) = delete;
  LiveAppDelegate& operator=(const LiveAppDelegate&) = delete;

  void setShutdownCoordinator(std::shared_ptr<LiveShutdownCoordinator> coordinator) {
    shutdownCoordinator_ = std::move(coordinator);
  }
  void setStatusItemController(std::shared_ptr<LiveStatusItemController> controller) {
    statusItemController_ = std::move(controller);
  }
  void setSetupCoordinator(std::shared_ptr<LiveSetupStarting> coordinator) { setupCoordinator_ = std::move(coordinator); }

  const std::shared_ptr<LiveShutdownCoordinator>& shutdownCoordinator() const { return shutdownCoordinator_; }
  bool isTerminating() const { return isTerminating_; }

  void applicationDidFinishLaunching(appkit::LiveApplication& app) override;
  appkit::TerminateReply applicationShouldTerminate(appkit::LiveApplication& app) override;
  void applicationWillTerminate(appkit::LiveApplication& app) override;

 private:
  LiveTelemetryReporting& telemetry_;
  dispatch::Executor& executor_;
  std::shared_ptr<LiveShutdownCoordinator> shutdownCoordinator_;
  std::shared_ptr<LiveStatusItemController> statusItemController_;
  std::shared_ptr<LiveSetupStarting> setupCoordinator_;
  bool isTerminating_ = false;
  std::shared_ptr<LiveAppDelegate*> self_;  // held weakly by the reply
};

}  // namespace marlo
