/*
 * Turns tray-icon clicks and setup's request into calls on a surface, which does the actual
 * showing, closing and focusing. Two delayed loops run on the executor: the tray-host wait, begun
 * by start() and ended by stop(), and the retries of showMixer(), which stop() leaves alone. The
 * click callbacks and both loops reach the controller through a weak pointer to self_, so they
 * leave a destroyed controller untouched.
 */
#include "App/LiveStatusItemController.h"

#include <QWidget>

#include <algorithm>
#include <cstdio>

#include "appkit/appkit_status_item_surface.h"
#include "appkit/live_application.h"

namespace marlo {

// The activation closure holds `app` by reference, so the application object has to outlive this
// controller.
LiveStatusItemController::LiveStatusItemController(std::unique_ptr<QWidget> content,
                                                   std::shared_ptr<appkit::StatusItemContextMenu> contextMenu,
                                                   Action mixerDidClose, appkit::LiveApplication& app,
                                                   dispatch::Executor& mainExecutor)
    : LiveStatusItemController(
          std::make_shared<appkit::AppKitLiveStatusItemSurface>(std::move(content), std::move(contextMenu)),
          [&app] { app.activate(); }, std::move(mixerDidClose), mainExecutor) {}

LiveStatusItemController::LiveStatusItemController(std::shared_ptr<appkit::LiveStatusItemSurface> surface,
                                                   Action activateApplication, Action mixerDidClose,
                                                   dispatch::Executor& mainExecutor)
    : surface_(std::move(surface)),
      activateApplication_(std::move(activateApplication)),
      executor_(mainExecutor),
      self_(std::make_shared<LiveStatusItemController*>(this)) {
  // self_ points to a raw `this` and so keeps nothing alive; it only marks the controller's
  // lifetime. The surface is shared and may outlive the controller, and a plain captured `this`
  // would then dangle at the next click.
  std::weak_ptr<LiveStatusItemController*> weak = self_;
  surface_->installActions(
      [weak] {
        if (auto self = weak.lock()) (*self)->performPrimaryAction();
      },
      [weak] {
        if (auto self = weak.lock()) (*self)->performContextAction();
      },
      std::move(mixerDidClose));
}

LiveStatusItemController::~LiveStatusItemController() {
  if (trayHostToken_) trayHostToken_->cancel();
}

bool LiveStatusItemController::start() {
  if (!surface_->start()) return false;
  // The token doubles as the mark of a running wait. With the default wait, a start at 0 s puts
  // the deadline at 10 s.
  if (surface_->isAwaitingTrayHost() && !trayHostToken_) {
    trayHostToken_.emplace();
    pollTrayHost(executor_.clock().monotonicNow() + trayHostWait_);
  }
  return true;
}

void LiveStatusItemController::stop() {
  // The reset alone would only forget the token, so the cancel comes first; the empty optional is
  // what lets the next start() begin a new wait.
  if (trayHostToken_) trayHostToken_->cancel();
  trayHostToken_.reset();
  surface_->stop();
}

void LiveStatusItemController::setTrayHostMissingAction(Action action, dispatch::Duration wait) {
  // start() reads the wait when it computes the deadline, so a value has to be set before then to
  // count.
  trayHostMissing_ = std::move(action);
  trayHostWait_ = wait;
}

void LiveStatusItemController::pollTrayHost(dispatch::Instant deadline) {
  const dispatch::Duration left = deadline - executor_.clock().monotonicNow();
  // The last pause is cut to the time left and is never negative: with 100 ms to go it is 100 ms
  // instead of 250, and past the deadline it is zero.
  const dispatch::Duration pause = std::max(dispatch::Duration::zero(), std::min<dispatch::Duration>(kTrayHostPoll, left));
  std::weak_ptr<LiveStatusItemController*> weak = self_;
  dispatch::sleep(executor_, *trayHostToken_, pause, [weak, deadline](bool cancelled) {
    auto self = weak.lock();
    if (!self || cancelled) return;
    LiveStatusItemController& controller = **self;
    // Asked before the deadline is checked, so an icon that docks during the last pause still
    // counts.
    if (!controller.surface_->isAwaitingTrayHost()) {  // docked, or stopped
      controller.trayHostToken_.reset();
      return;
    }
    if (controller.executor_.clock().monotonicNow() >= deadline) {
      // Cleared before the report because the action run there may destroy this controller; no
      // member may be touched after it.
      controller.trayHostToken_.reset();
      controller.trayHostDidNotAppear();
      return;
    }
    controller.pollTrayHost(deadline);
  });
}

void LiveStatusItemController::trayHostDidNotAppear() {
  // A person's sentence, not a log record: whoever started the application from a terminal
  // learns why it ends. (The console log also writes to standard error; one line says it.)
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(trayHostWait_).count();
  std::fprintf(stderr,
               "Marlo Live needs a system tray for its icon, and none appeared within %lld s: start a desktop "
               "with a system tray (KDE Plasma, Xfce, Cinnamon, MATE, or GNOME with the AppIndicator extension), "
               "then open Marlo Live again.\n",
               static_cast<long long>((waited + 999) / 1000));
  std::fflush(stderr);
  if (trayHostMissing_) {
    Action action = trayHostMissing_;  // the action may stop and destroy the item
    action();
  }
}

void LiveStatusItemController::performPrimaryAction() {
  if (activateApplication_) activateApplication_();
  if (surface_->isMixerShown()) {
    surface_->closeMixer();
    return;
  }
  if (surface_->presentMixer()) surface_->focusMixer();
}

void LiveStatusItemController::performContextAction() {
  if (surface_->isMixerShown()) surface_->closeMixer();
  surface_->showContextMenu();
}

// The token is not consulted before the first attempt; it matters only once a pause begins.
void LiveStatusItemController::showMixer(const dispatch::TaskToken& token,
                                         dispatch::UniqueFunction<void(bool)> completion) {
  if (activateApplication_) activateApplication_();
  if (surface_->isMixerShown()) {
    surface_->focusMixer();
    completion(true);
    return;
  }
  attemptShowMixer(1, token, std::move(completion));
}

void LiveStatusItemController::attemptShowMixer(int attempt, const dispatch::TaskToken& token,
                                                dispatch::UniqueFunction<void(bool)> completion) {
  if (surface_->presentMixer()) {
    surface_->focusMixer();
    completion(true);
    return;
  }
  if (attempt >= kShowMixerAttempts) {
    completion(false);
    return;
  }
  std::weak_ptr<LiveStatusItemController*> weak = self_;
  // The completion moves into the pause and on to the next attempt, so it has one holder at a
  // time; `mutable` permits that move out of the capture.
  dispatch::sleep(executor_, token, kShowMixerPause,
                  [weak, attempt, token, completion = std::move(completion)](bool cancelled) mutable {
                    auto self = weak.lock();
                    if (!self || cancelled) {
                      completion(false);
                      return;
                    }
                    LiveStatusItemController& controller = **self;
                    // A click may have opened the popover during the pause; it then needs only the
                    // focus.
                    if (controller.surface_->isMixerShown()) {
                      controller.surface_->focusMixer();
                      completion(true);
                      return;
                    }
                    controller.attemptShowMixer(attempt + 1, token, std::move(completion));
                  });
}

}  // namespace marlo
