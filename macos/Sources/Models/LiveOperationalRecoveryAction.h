// The recovery actions the popover offers beside a failure, and which failure offers which.
// What a click does is LiveRecoveryActions.h; the button texts are LiveStrings::operationalAction().
#pragma once

#include <array>
#include <optional>
#include <span>

#include "Localization/LiveFailureCode.h"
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

// Which of the places outside the application the desktop can open; a button that would open
// one it cannot is not offered.
struct LiveRecoveryDestinations {
  bool systemAudioSettings = true;  // the system-audio recording privacy settings
  bool soundSettings = true;        // the sound settings
};

// The actions offered for a failure, in display order, before dropping those whose destination
// cannot be opened:
//   permission                               openSystemAudioSettings, retry
//   audioRoute, audioRestoration             openSoundSettings
//   model                                    downloadLatestVersion
//   performanceIncompatible, inference,
//   unknown, and no code                     retry
// So audioRoute and audioRestoration offer nothing where there are no sound settings.
namespace detail {
using RA = LiveOperationalRecoveryAction;
inline constexpr std::array<RA, 2> kPermissionRecovery{RA::openSystemAudioSettings, RA::retry};
inline constexpr std::array<RA, 1> kPermissionRetryRecovery{RA::retry};
inline constexpr std::array<RA, 1> kSoundRecovery{RA::openSoundSettings};
inline constexpr std::array<RA, 1> kDownloadRecovery{RA::downloadLatestVersion};
inline constexpr std::array<RA, 1> kRetryRecovery{RA::retry};
}  // namespace detail

constexpr std::span<const LiveOperationalRecoveryAction> recoveryActions(std::optional<LiveFailureCode> code,
                                                                         LiveRecoveryDestinations destinations = {}) {
  if (!code) return detail::kRetryRecovery;
  switch (*code) {
    case LiveFailureCode::permission:
      if (!destinations.systemAudioSettings) return detail::kPermissionRetryRecovery;
      return detail::kPermissionRecovery;
    case LiveFailureCode::audioRoute:
    case LiveFailureCode::audioRestoration:
      if (!destinations.soundSettings) return {};
      return detail::kSoundRecovery;
    case LiveFailureCode::model: return detail::kDownloadRecovery;
    case LiveFailureCode::performanceIncompatible:
    case LiveFailureCode::inference:
    case LiveFailureCode::unknown: return detail::kRetryRecovery;
  }
  return detail::kRetryRecovery;
}

}  // namespace marlo
