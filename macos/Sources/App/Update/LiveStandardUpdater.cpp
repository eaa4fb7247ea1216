/*
 * Builds the texts of the update message boxes and a factory that makes the standard updater with
 * them. The factory looks the texts up when it is called, not when it is made. It holds the info
 * dictionary and the executor by address, so both must still exist at that call.
 */
#include "App/Update/LiveStandardUpdater.h"

namespace marlo {

updater::UserDriverTexts liveUpdateUserDriverTexts(const LiveStrings& strings) {
  using K = LiveStringKey;
  updater::UserDriverTexts t;
  t.windowTitle = strings.localized("Marlo Live");
  t.availableTitle = strings.text(K::updateAvailableTitle);
  // The closure owns a copy of the strings, since it runs later with the two versions and the
  // caller's reference may be gone by then.
  t.availableMessage = [strings](const std::string& version, const std::string& current) {
    return strings.text(K::updateAvailableMessage, {version, current});
  };
  t.openReleasePage = strings.text(K::updateOpenReleasePage);
  t.later = strings.text(K::updateLater);
  t.upToDateTitle = strings.text(K::updateUpToDateTitle);
  t.upToDateMessage = [strings](const std::string& current) { return strings.text(K::updateUpToDateMessage, {current}); };
  t.failedTitle = strings.text(K::updateFailedTitle);
  t.failedMessage = strings.text(K::updateFailedMessage);
  t.ok = strings.text(K::updateOk);
  return t;
}

LiveUpdateController::ControllerFactory liveStandardUpdaterFactory(const foundation::Dictionary* info,
                                                                   LiveStrings strings,
                                                                   updater::FeedUpdater::OpenReleasePage openReleasePage,
                                                                   dispatch::Executor& mainExecutor) {
  // The updater delegate goes unused here; only the user driver's delegate is passed on to the
  // controller.
  return [info, strings = std::move(strings), open = std::move(openReleasePage), &mainExecutor](
             updater::UpdaterDelegate&, updater::UserDriverDelegate& userDriverDelegate) {
    return std::make_shared<updater::StandardUpdaterController>(
        info, std::make_shared<updater::QtUserDriver>(liveUpdateUserDriverTexts(strings)), userDriverDelegate, open,
        mainExecutor);
  };
}

}  // namespace marlo
