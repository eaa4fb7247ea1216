// The recovery actions the popover offers beside a failure. Which failure offers which, and what
// a click does, belong to the popover; the button texts to LiveStrings::operationalAction().
#pragma once

#include <array>

#include "Models/EnumTable.h"

namespace marlo {

enum class LiveOperationalRecoveryAction {
  retry,                    // start Live again
  openSystemAudioSettings,  // the system-audio recording privacy settings
  openSoundSettings,        // the sound settings
  downloadLatestVersion,    // the download page of the current release
};

template <>
struct EnumTraits<LiveOperationalRecoveryAction> {
  static constexpr bool hasRawValues = false;
  static constexpr std::array cases{
      EnumCase{LiveOperationalRecoveryAction::retry, "retry"},
      EnumCase{LiveOperationalRecoveryAction::openSystemAudioSettings, "openSystemAudioSettings"},
      EnumCase{LiveOperationalRecoveryAction::openSoundSettings, "openSoundSettings"},
      EnumCase{LiveOperationalRecoveryAction::downloadLatestVersion, "downloadLatestVersion"},
  };
};
static_assert(enumTableIsInOrder<LiveOperationalRecoveryAction>());

}  // namespace marlo
