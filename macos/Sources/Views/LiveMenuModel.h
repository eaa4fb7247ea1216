// What the mixer popover shows, as plain values: makeLiveMenuModel() turns the store's published
// values (LiveMenuInputs) and the strings into texts, visibility, enabled flags, tooltips,
// colour roles, symbol names and rows; LiveMenuView only applies the result.
//
// Rules:
//   - status colour: live (any activity) green; starting, recovering, stopping yellow; failed
//     red; off secondary. It tints the header symbol and the status dot.
//   - the notice exists exactly when the snapshot carries a failure code: its text and one
//     button per recoveryActions(code, recoveryDestinations), in that order (none when the
//     desktop cannot open what the failure's button would).
//   - the separation-type picker is disabled when Live is requested (desired state enabled) or
//     the state is neither off nor failed; its tooltip says why ("separation_type.change_disabled")
//     or what it does ("separation_type.help").
//   - the mixer rows (after a divider and "mixer.heading") only when some control is visible:
//     the type's controls in display order, hidden ones skipped. A stem without an entry in the
//     mixer state shows unmuted at 1.0.
//   - the key-shift row only with the developer section visible and a pitch-shift provider.
//   - the developer section only while it is visible.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Localization/LiveStrings.h"
#include "Models/DesiredLiveState.h"
#include "Models/LiveChunkMode.h"
#include "Models/LiveMixerState.h"
#include "Models/LiveOperationalRecoveryAction.h"
#include "Models/LiveOperationalState.h"
#include "Models/LiveSnapshot.h"
#include "Models/MixerControlVisibility.h"
#include "Views/LiveMixerRowModels.h"
#include "appkit/color_role.h"

namespace marlo {

// The store's values the popover reads, copied at render time.
struct LiveMenuInputs {
  LiveOperationalState operationalState = LiveOperationalState::off();
  bool isEnabled = false;
  bool canToggleLive = true;
  DesiredLiveState desiredState = DesiredLiveState::disabled();
  LiveSnapshot snapshot = LiveSnapshot::off();
  LiveSeparationType separationType = LiveSeparationType::fourStems;
  LiveMixerState mixerState = LiveMixerState();
  MixerControlVisibility mixerControlVisibility = MixerControlVisibility::all();
  bool hasVisibleMixerControls = true;
  bool isPitchShiftAvailable = false;
  LiveChunkPreferenceSummary chunkPreferenceSummary;
  bool isDeveloperSectionVisible = false;
  LiveRecoveryDestinations recoveryDestinations;  // what the desktop can open
};

struct LiveMenuNotice {
  std::string text;
  std::vector<std::pair<LiveOperationalRecoveryAction, std::string>> buttons;
  bool operator==(const LiveMenuNotice&) const = default;
};

struct LiveDeveloperSectionModel {
  std::string heading;
  std::vector<std::pair<std::string, std::string>> rows;  // label, value
  bool operator==(const LiveDeveloperSectionModel&) const = default;
};

struct LiveMenuModel {
  std::string title;  // the literal "Marlo Live", localized
  std::string headerSymbol = "waveform.circle.fill";
  appkit::ColorRole statusColor = appkit::ColorRole::secondary;
  std::string statusText;
  std::string liveSwitchLabel;  // the literal "Live", localized; accessible name of the switch
  bool liveSwitchOn = false;
  bool liveSwitchEnabled = true;
  std::optional<LiveMenuNotice> notice;
  std::string separationHeading;
  std::vector<std::pair<LiveSeparationType, std::string>> separationOptions;
  LiveSeparationType separationType = LiveSeparationType::fourStems;
  bool separationPickerEnabled = true;
  std::string separationPickerHelp;
  bool showsMixerRows = false;
  std::string mixerHeading;
  std::vector<LiveGainRowModel> rows;
  std::optional<LiveKeyShiftRowModel> keyShift;
  std::optional<LiveDeveloperSectionModel> developer;
  bool operator==(const LiveMenuModel&) const = default;
};

appkit::ColorRole liveStatusColor(LiveOperationalState state);

LiveMenuModel makeLiveMenuModel(const LiveMenuInputs& inputs, const LiveStrings& strings);

// The developer section alone (heading and the nine rows).
LiveDeveloperSectionModel makeLiveDeveloperSectionModel(const LiveMenuInputs& inputs, const LiveStrings& strings);

}  // namespace marlo
