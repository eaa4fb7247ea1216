/*
 * Turns the application's launch, quit and termination callbacks into work on setup, shutdown and
 * the tray icon. The first quit that has to wait sets a flag that is never reset here, and the
 * shutdown's end sends the reply. A collaborator that was not set is skipped, so the setters must
 * run before these callbacks arrive.
 */
#include "App/Lifecycle/LiveAppDelegate.h"

#include "App/LiveStatusItemController.h"

namespace marlo {

LiveAppDelegate::LiveAppDelegate(LiveTelemetryReporting& telemetry, dispatch::Executor& mainExecutor)
    : telemetry_(telemetry), executor_(mainExecutor), self_(std::make_shared<LiveAppDelegate*>(this)) {}

LiveAppDelegate::~LiveAppDelegate() = default;

void LiveAppDelegate::applicationDidFinishLaunching(appkit::LiveApplication& app) {
  app.setActivationPolicy(appkit::ActivationPolicy::accessory);
  // The pointer is read now, not when the task runs: a coordinator set after this call is not
  // started.
  executor_.post([weak = std::weak_ptr<LiveSetupStarting>(setupCoordinator_)] {
    if (auto coordinator = weak.lock()) coordinator->start();
  });
  telemetry_.addBreadcrumb(kTelemetryAppLifecycle, kFinishLaunchingBreadcrumb, {{"operation", "finish-launch"}});
}

appkit::TerminateReply LiveAppDelegate::applicationShouldTerminate(appkit::LiveApplication& app) {
  const auto& coordinator = shutdownCoordinator_;
  // Checked before the deferring flag, so a repeated request can still pass once early termination
  // is permitted.
  if (!coordinator || coordinator->isShutdownComplete() || coordinator->permitsTerminationBeforeShutdownCompletes()) {
    return appkit::TerminateReply::now;
  }
  if (isTerminating_) return appkit::TerminateReply::later;
  isTerminating_ = true;
  // The application outlives its delegate's work: it is main()'s and goes after the graph.
  coordinator->shutdown([weak = std::weak_ptr<LiveAppDelegate*>(self_), &app] {
    // The token dies with the delegate, after which no reply is sent.
    if (weak.expired()) return;
    app.replyToShouldTerminate(true);
  });
  return appkit::TerminateReply::later;
}

void LiveAppDelegate::applicationWillTerminate(appkit::LiveApplication&) {
  if (statusItemController_) statusItemController_->stop();
}

}  // namespace marlo
