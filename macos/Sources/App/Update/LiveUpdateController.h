// The application's side of the updater: it creates and starts the updater controller, answers
// the updater's questions as both of its delegates, and leaves "app.update" breadcrumbs.
//
// Answers: the relaunch after an installation may be postponed (always), the application is
// relaunched (always), gentle reminders for scheduled checks are supported (always). Before an
// update is shown the application turns regular; then it comes to the front for a check the
// user started, and asks for attention (informational) for a scheduled one. When the update
// session ends it turns accessory again.
//
// The postponed relaunch waits for the graceful shutdown, for at most 5 s:
//
//   shouldPostponeRelaunch(item, handler)  breadcrumb "Preparing to relaunch after update", yes
//     task A (next turn):  shutdown() ─────────────done──▶ resume("complete")
//     task B:              sleep 5 s on the main executor's clock ──▶ permitsTermination… = true,
//                                                                     then resume("timed-out")
//   The first resume adds "Continuing update installation" {cleanup_status} and calls the
//   handler; the other finds it gone and does nothing, not even a breadcrumb. The flag is set
//   before the handler runs, so the termination request the updater makes next is let through
//   at once. Neither task is ever cancelled.
//
// Main thread only (the thread of `mainExecutor`, on whose clock the 5 s run: virtual in tests).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "App/Update/LiveShutdownCoordinating.h"
#include "Support/LiveTelemetryReporting.h"
#include "appkit/live_application.h"
#include "dispatch/executor.h"
#include "updater/delegates.h"

namespace marlo {

inline constexpr const char* kTelemetryAppUpdate = "app.update";

// Carries the updater's continuation of an installation, so that it is made once.
class LiveUpdateInstallContinuation {
 public:
  // `telemetry` outlives the continuation.
  LiveUpdateInstallContinuation(std::function<void()> installHandler, LiveTelemetryReporting& telemetry)
      : installHandler_(std::move(installHandler)), telemetry_(telemetry) {}

  // "complete" or "timed-out". Only the first call counts.
  void resume(const std::string& cleanupStatus);
  bool isPending() const { return static_cast<bool>(installHandler_); }

 private:
  std::function<void()> installHandler_;
  LiveTelemetryReporting& telemetry_;
};

// How the controller moves the application: activation policy, activation, attention.
struct LiveUpdateApplicationActions {
  std::function<void(appkit::ActivationPolicy)> setActivationPolicy;
  std::function<void()> activate;
  std::function<void()> requestInformationalAttention;

  // Over the application object: its policy and activation; attention asks the window manager
  // to mark the application's visible windows (the update's box among them) as wanting it.
  static LiveUpdateApplicationActions forApplication(appkit::LiveApplication& app);
};

class LiveUpdateController final : public updater::UpdaterDelegate, public updater::UserDriverDelegate {
 public:
  static constexpr std::chrono::seconds kRelaunchShutdownWait{5};

  // Makes the updater controller with the given delegates; the application's makes the standard
  // one (updater/feed_updater.h), tests a scripted one.
  using ControllerFactory = std::function<std::shared_ptr<updater::UpdaterController>(
      updater::UpdaterDelegate& updaterDelegate, updater::UserDriverDelegate& userDriverDelegate)>;

  // `telemetry` and `mainExecutor` outlive the controller.
  LiveUpdateController(std::shared_ptr<LiveShutdownCoordinating> shutdownCoordinator, LiveTelemetryReporting& telemetry,
                       LiveUpdateApplicationActions application, dispatch::Executor& mainExecutor,
                       ControllerFactory makeController);
  LiveUpdateController(const LiveUpdateController&) = delete;
  LiveUpdateController& operator=(const LiveUpdateController&) = delete;

  // Created and started on first use, then the same one.
  updater::UpdaterController& updaterController();

  void willInstallUpdate(const updater::UpdateItem& item) override;
  bool shouldPostponeRelaunch(const updater::UpdateItem& item, std::function<void()> installHandler) override;
  bool shouldRelaunchApplication() override { return true; }
  void willRelaunchApplication() override;
  bool supportsGentleScheduledUpdateReminders() override { return true; }

  void willShowUpdate(const updater::UpdateItem& item, updater::UserUpdateState state) override;
  void willFinishUpdateSession() override;

 private:
  std::shared_ptr<LiveShutdownCoordinating> shutdownCoordinator_;
  LiveTelemetryReporting& telemetry_;
  LiveUpdateApplicationActions application_;
  dispatch::Executor& executor_;
  ControllerFactory makeController_;
  std::shared_ptr<updater::UpdaterController> updaterController_;
};

}  // namespace marlo
