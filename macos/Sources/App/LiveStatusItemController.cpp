#include "App/LiveStatusItemController.h"

#include <QWidget>

#include "appkit/appkit_status_item_surface.h"
#include "appkit/live_application.h"

namespace marlo {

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

LiveStatusItemController::~LiveStatusItemController() = default;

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
  dispatch::sleep(executor_, token, kShowMixerPause,
                  [weak, attempt, token, completion = std::move(completion)](bool cancelled) mutable {
                    auto self = weak.lock();
                    if (!self || cancelled) {
                      completion(false);
                      return;
                    }
                    LiveStatusItemController& controller = **self;
                    if (controller.surface_->isMixerShown()) {
                      controller.surface_->focusMixer();
                      completion(true);
                      return;
                    }
                    controller.attemptShowMixer(attempt + 1, token, std::move(completion));
                  });
}

}  // namespace marlo
