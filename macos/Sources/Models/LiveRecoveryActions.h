// What a recovery button does. The popover passes its store (and the external URL opener) behind
// LiveRecoveryActionTarget, so the rules stay testable without either.
//
//   retry                    setup incomplete: present setup, nothing else. Otherwise stop
//                            waiting for a return from the settings, then request a retry with
//                            "Live retry requested" / "retry-live".
//   openSystemAudioSettings  setup incomplete: present setup, nothing else. Otherwise open the
//                            privacy pane through the store, allowing the automatic retry.
//   openSoundSettings        open the sound settings, operation "open-sound-settings"
//   downloadLatestVersion    open the download page, operation "open-latest-download"
// The two opens pass no completion; a failure is logged and reported by the opener.
//
// Main thread only.
#pragma once

#include <string>

#include "Models/LiveOperationalRecoveryAction.h"

namespace marlo {

class LiveRecoveryActionTarget {
 public:
  virtual ~LiveRecoveryActionTarget() = default;
  virtual bool isLiveSetupIncomplete() const = 0;
  virtual void presentLiveSetup() = 0;
  // Sets the permission recovery's isWaitingForSettingsReturn.
  virtual void setWaitingForSettingsReturn(bool waiting) = 0;
  virtual void requestRetry(const std::string& telemetryMessage, const std::string& telemetryOperation) = 0;
  virtual void openSystemAudioSettings(bool allowsAutomaticRetry) = 0;
  // Opens through the external URL opener, without a completion.
  virtual void openExternalURL(const std::string& url, const std::string& operation) = 0;
};

void performRecoveryAction(LiveOperationalRecoveryAction action, LiveRecoveryActionTarget& target);

}  // namespace marlo
