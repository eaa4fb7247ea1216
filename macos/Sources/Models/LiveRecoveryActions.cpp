/*
 * Turns a chosen recovery action into calls on the target, keeping no state itself; retry and the
 * system-audio settings first check that setup is complete.
 */
#include "Models/LiveRecoveryActions.h"

#include "Support/LiveOperationalDestinations.h"

namespace marlo {

void performRecoveryAction(LiveOperationalRecoveryAction action, LiveRecoveryActionTarget& target) {
  switch (action) {
    case LiveOperationalRecoveryAction::retry:
      if (target.isLiveSetupIncomplete()) {
        target.presentLiveSetup();
        return;
      }
      // Cleared before the request, so the wait for the settings has already ended when
      // requestRetry runs.
      target.setWaitingForSettingsReturn(false);
      target.requestRetry("Live retry requested", "retry-live");
      return;
    case LiveOperationalRecoveryAction::openSystemAudioSettings:
      if (target.isLiveSetupIncomplete()) {
        target.presentLiveSetup();
        return;
      }
      target.openSystemAudioSettings(true);
      return;
    // Neither of the two external opens checks setup, so they go ahead even while it is
    // incomplete.
    case LiveOperationalRecoveryAction::openSoundSettings:
      target.openExternalURL(LiveOperationalDestinations::soundSettings, "open-sound-settings");
      return;
    case LiveOperationalRecoveryAction::downloadLatestVersion:
      target.openExternalURL(LiveOperationalDestinations::shared().latestDownload(), "open-latest-download");
      return;
  }
}

}  // namespace marlo
