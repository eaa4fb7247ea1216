/*
 * Drives the application's part in an update: it makes the updater on demand, moves the
 * application to the foreground and back around an update session, and holds back the relaunch
 * until shutdown is done or a time limit passes. The two tasks of a postponed relaunch share one
 * continuation object, and whichever runs first takes the install handler out of it. They hold the
 * coordinator and continuation by shared pointer and not the controller itself.
 */
#include "App/Update/LiveUpdateController.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace marlo {
namespace {

LiveTelemetryData updaterData(const char* operation) { return {{"component", "updater"}, {"operation", operation}}; }

}  // namespace

void LiveUpdateInstallContinuation::resume(const std::string& cleanupStatus) {
  if (!installHandler_) return;  // the other task came first
  // Emptied before the call, so a handler that leads back into resume() finds nothing to run. The
  // explicit null is needed because a moved-from std::function has an unspecified value.
  auto handler = std::move(installHandler_);
  installHandler_ = nullptr;
  auto data = updaterData("continue-installation");
  data["cleanup_status"] = cleanupStatus;
  telemetry_.addBreadcrumb(kTelemetryAppUpdate, "Continuing update installation", data);
  handler();
}

// The policy and activation closures refer to `app`, so it must outlive every copy of the returned
// actions.
LiveUpdateApplicationActions LiveUpdateApplicationActions::forApplication(appkit::LiveApplication& app) {
  LiveUpdateApplicationActions actions;
  actions.setActivationPolicy = [&app](appkit::ActivationPolicy policy) { app.setActivationPolicy(policy); };
  actions.activate = [&app] { app.activate(); };
  actions.requestInformationalAttention = [] {
    if (!qApp) return;
    // One turn later, so the update's box, shown right after this notice, is among the windows.
    QTimer::singleShot(0, qApp, [] {
      for (QWidget* window : QApplication::topLevelWidgets()) {
        // A duration of 0 keeps the alert up until the window becomes active.
        if (window->isVisible()) QApplication::alert(window, 0);
      }
    });
  };
  return actions;
}

LiveUpdateController::LiveUpdateController(std::shared_ptr<LiveShutdownCoordinating> shutdownCoordinator,
                                           LiveTelemetryReporting& telemetry, LiveUpdateApplicationActions application,
                                           dispatch::Executor& mainExecutor, ControllerFactory makeController)
    : shutdownCoordinator_(std::move(shutdownCoordinator)),
      telemetry_(telemetry),
      application_(std::move(application)),
      executor_(mainExecutor),
      makeController_(std::move(makeController)) {}

updater::UpdaterController& LiveUpdateController::updaterController() {
  if (!updaterController_) {
    // Stored before start(), so a call back into this method during the start would find this
    // controller and not make a second one.
    updaterController_ = makeController_(*this, *this);
    updaterController_->start();
  }
  return *updaterController_;
}

void LiveUpdateController::willInstallUpdate(const updater::UpdateItem&) {
  telemetry_.addBreadcrumb(kTelemetryAppUpdate, "The updater will install the update", updaterData("install-update"));
}

bool LiveUpdateController::shouldPostponeRelaunch(const updater::UpdateItem&, std::function<void()> installHandler) {
  telemetry_.addBreadcrumb(kTelemetryAppUpdate, "Preparing to relaunch after update", updaterData("prepare-relaunch"));
  auto continuation = std::make_shared<LiveUpdateInstallContinuation>(std::move(installHandler), telemetry_);

  // Task A: the graceful shutdown, shared with any quit that asks for it meanwhile.
  executor_.post([shutdown = shutdownCoordinator_, continuation] {
    shutdown->shutdown([continuation] { continuation->resume("complete"); });
  });
  // Task B: the most the update waits for it. Its token is never cancelled.
  dispatch::sleep(executor_, dispatch::TaskToken(), kRelaunchShutdownWait,
                  [shutdown = shutdownCoordinator_, continuation](bool cancelled) {
                    if (cancelled) return;
                    // This also runs when the shutdown won: if it finished after 2 s, the handler
                    // ran then, and at 5 s the flag is still set while resume() returns at once.
                    shutdown->setPermitsTerminationBeforeShutdownCompletes(true);
                    continuation->resume("timed-out");
                  });
  return true;
}

void LiveUpdateController::willRelaunchApplication() {
  telemetry_.addBreadcrumb(kTelemetryAppUpdate, "The updater will relaunch the application",
                           updaterData("relaunch-application"));
}

void LiveUpdateController::willShowUpdate(const updater::UpdateItem&, updater::UserUpdateState state) {
  if (application_.setActivationPolicy) application_.setActivationPolicy(appkit::ActivationPolicy::regular);
  if (state.userInitiated) {
    if (application_.activate) application_.activate();
  } else if (application_.requestInformationalAttention) {
    // Reached only for a scheduled check; a check the user started does not fall back to this when
    // the activate action is empty.
    application_.requestInformationalAttention();
  }
}

void LiveUpdateController::willFinishUpdateSession() {
  if (application_.setActivationPolicy) application_.setActivationPolicy(appkit::ActivationPolicy::accessory);
}

}  // namespace marlo
