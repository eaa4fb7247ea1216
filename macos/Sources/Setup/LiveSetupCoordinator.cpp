/*
 * Runs first-run setup as a state machine whose progress lives partly in published members and
 * partly in the persisted flags. start() reads the completed flag and takes either the status item
 * path or the window path. The two window steps, enableSystemAudio() and openMarloLive(), each
 * check their own guard first, and the second opens only after the first has completed.
 * Asynchronous results return through lambdas that hold self_ weakly and reach the object through
 * lock(). Failures of an open meet in failToOpen(); a status item failure after completed setup
 * ends in telemetry and quit.
 */
#include "Setup/LiveSetupCoordinator.h"

namespace marlo {

LiveSetupCoordinator::LiveSetupCoordinator(std::shared_ptr<LiveSetupPersisting> persistence,
                                           LiveSetupAnalyticsControlling& analytics, LiveSetupActions actions,
                                           LiveTelemetryReporting& telemetry, dispatch::Executor& mainExecutor)
    : persistence_(std::move(persistence)),
      analytics_(analytics),
      actions_(std::move(actions)),
      telemetry_(telemetry),
      executor_(mainExecutor),
      observable_(mainExecutor),
      self_(std::make_shared<LiveSetupCoordinator*>(this)) {
  // Restores a permission granted in an earlier run, so a user who quit between the two steps
  // resumes at opening Marlo Live.
  if (persistence_->isSystemAudioCompleted()) systemAudioState_ = LiveSetupSystemAudioState::completed;
  analytics_.observePolicy([weak = Weak(self_)](LiveAnalyticsPolicy policy) {
    if (auto* self = lock(weak)) self->applyAnalyticsPolicy(policy);
  });
}

LiveSetupCoordinator::~LiveSetupCoordinator() { self_.reset(); }

LiveSetupCoordinator* LiveSetupCoordinator::lock(const Weak& weak) {
  // The strong pointer keeps only the boxed address alive, not the coordinator, so the result is
  // valid only because destruction happens on this same thread.
  const auto strong = weak.lock();
  return strong ? *strong : nullptr;
}

bool LiveSetupCoordinator::canEnableSystemAudio() const {
  // Denied counts too, so the user can retry; requesting does not, which keeps a second probe from
  // starting while one is pending.
  return systemAudioState_ == LiveSetupSystemAudioState::ready || systemAudioState_ == LiveSetupSystemAudioState::denied;
}

bool LiveSetupCoordinator::canOpenMarloLive() const {
  return systemAudioState_ == LiveSetupSystemAudioState::completed && !persistence_->isSetupCompleted();
}

void LiveSetupCoordinator::start(Done done) {
  if (persistence_->isSetupCompleted()) {
    startStatusItemForCompletedSetup();
    if (done) done();
    return;
  }
  // Passes false because the policy is requested on the next line; true would post a second
  // request.
  presentSetup(false);
  resolvePolicy(std::move(done));
}

void LiveSetupCoordinator::resolvePolicy(Done done) {
  analytics_.resolvePolicy([weak = Weak(self_), done = std::move(done)](std::optional<LiveAnalyticsPolicy> policy) {
    auto* self = lock(weak);
    if (!self) return;
    // No policy leaves the last known one in place.
    if (policy) self->applyAnalyticsPolicy(*policy);
    if (done) done();
  });
}

void LiveSetupCoordinator::startStatusItemForCompletedSetup() {
  // A missing action counts as a failed start.
  if (actions_.startStatusItem && actions_.startStatusItem()) return;
  reportStatusItemStartFailureAndQuit();
}

void LiveSetupCoordinator::statusItemDidFailToAppear() {
  // The stored flag tells the two cases apart: once setup is complete there is no setup window to
  // fall back to.
  if (persistence_->isSetupCompleted()) {
    reportStatusItemStartFailureAndQuit();
    return;
  }
  failToOpen();
}

void LiveSetupCoordinator::reportStatusItemStartFailureAndQuit() {
  LiveTelemetryEvent event;
  event.message = "Marlo Live could not create its menu bar item";
  event.level = LiveTelemetryLevel::error;
  event.fingerprint = {"live", "status-item", "startup-failed"};
  event.context = {{"component", "status-item"},
                   {"operation", "start-completed-setup"},
                   {"setup_completed", persistence_->isSetupCompleted() ? "true" : "false"}};
  telemetry_.capture(event);
  if (actions_.quitApplication) actions_.quitApplication();
}

void LiveSetupCoordinator::presentSetup(bool reloadsAnalyticsPolicy) {
  if (persistence_->isSetupCompleted()) return;
  observable_.publish(isWindowPresented_, true);
  if (const auto p = presenter()) p->show();
  // Asks again only while no policy has arrived, for example after a failed request at launch.
  if (reloadsAnalyticsPolicy && !analyticsPolicy_) {
    // A task of its own, which finds nothing to do once the coordinator is gone.
    executor_.post([weak = Weak(self_)] {
      if (auto* self = lock(weak)) self->resolvePolicy({});
    });
  }
}

void LiveSetupCoordinator::applyAnalyticsPolicy(LiveAnalyticsPolicy policy) { observable_.publish(analyticsPolicy_, policy); }

void LiveSetupCoordinator::setAnalyticsSharing(bool enabled) {
  // The choice lives in the consent store, which this object does not publish: announcing first
  // makes the views that read it through this object redraw once it is written.
  observable_.announceChange();
  analytics_.setSharingEnabled(enabled);
}

void LiveSetupCoordinator::enableSystemAudio(Done done) {
  if (!canEnableSystemAudio() || !actions_.requestSystemAudio) {
    if (done) done();
    return;
  }
  // Published before the call because the completion may run inside it; the other order would
  // overwrite completed or denied with requesting and leave the step stuck.
  observable_.publish(systemAudioState_, LiveSetupSystemAudioState::requesting);
  actions_.requestSystemAudio([weak = Weak(self_), done = std::move(done)](LiveSystemAudioPermissionResult result) {
    if (auto* self = lock(weak)) {
      if (result == LiveSystemAudioPermissionResult::granted) {
        self->persistence_->setSystemAudioCompleted(true);
        self->observable_.publish(self->systemAudioState_, LiveSetupSystemAudioState::completed);
      } else {
        self->observable_.publish(self->systemAudioState_, LiveSetupSystemAudioState::denied);
      }
    }
    if (done) done();
  });
}

void LiveSetupCoordinator::openMarloLive(Done done) {
  if (!canOpenMarloLive()) {
    if (done) done();
    return;
  }
  // Clears the failure of an earlier attempt.
  observable_.publish(didFailToOpenMarloLive_, false);
  if (const auto p = presenter()) p->orderOutWindow();
  // Evaluated left to right, so a missing showMixer is noticed after the item has started;
  // failToOpen() then stops it again.
  if (!actions_.startStatusItem || !actions_.startStatusItem() || !actions_.showMixer) {
    failToOpen();
    if (done) done();
    return;
  }
  actions_.showMixer([weak = Weak(self_), done = std::move(done)](bool shown) {
    if (auto* self = lock(weak)) {
      if (shown) {
        // Completed before the window closes: the close reports windowDidClose(), which would
        // quit an incomplete setup.
        self->persistence_->setSetupCompleted(true);
        self->observable_.publish(self->isWindowPresented_, false);
        if (const auto p = self->presenter()) p->closeWindow();
      } else {
        self->failToOpen();
      }
    }
    if (done) done();
  });
}

void LiveSetupCoordinator::failToOpen() {
  if (actions_.stopStatusItem) actions_.stopStatusItem();
  observable_.publish(didFailToOpenMarloLive_, true);
  if (const auto p = presenter()) p->show();
}

void LiveSetupCoordinator::windowDidClose() {
  observable_.publish(isWindowPresented_, false);
  // After a successful open the flag is already stored, so the close passes through here without
  // quitting.
  if (!persistence_->isSetupCompleted() && actions_.quitApplication) actions_.quitApplication();
}

}  // namespace marlo
