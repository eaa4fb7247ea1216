/*
 * Turns one copied set of inputs and the string table into the popover's finished texts and flags,
 * working from the header down through notice, picker and mixer to the optional parts at the end.
 * It keeps nothing between calls and touches no widget or store, so it can be called on each
 * render. A part that does not apply is left as an empty optional, which the view takes as the
 * order to hide it.
 */
#include "Views/LiveMenuModel.h"

#include "Models/LiveModelProfile.h"
#include "Views/LiveDeveloperDiagnostics.h"

namespace marlo {

appkit::ColorRole liveStatusColor(LiveOperationalState state) {
  using Case = LiveOperationalState::Case;
  switch (state.kind()) {
    case Case::live: return appkit::ColorRole::green;
    case Case::starting:
    case Case::recovering:
    case Case::stopping: return appkit::ColorRole::yellow;
    case Case::failed: return appkit::ColorRole::red;
    case Case::off: return appkit::ColorRole::secondary;
  }
  // Reached only by a kind outside the cases above. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a newly added state.
  return appkit::ColorRole::secondary;
}

LiveDeveloperSectionModel makeLiveDeveloperSectionModel(const LiveMenuInputs& in, const LiveStrings& strings) {
  LiveDeveloperSectionModel m;
  m.heading = strings.text(LiveStringKey::developerHeading);
  // The profile is looked up from the requested model ID, not from the snapshot, which is handed
  // over beside it.
  const LiveDeveloperDiagnostics diagnostics(LiveModelProfile::find(in.desiredState.modelID), in.snapshot,
                                             in.chunkPreferenceSummary, strings);
  // Labels are still string keys here and are looked up now, while values arrive as finished text.
  for (const LiveDeveloperRow& row : liveDeveloperRows(diagnostics)) m.rows.emplace_back(strings.text(row.label), row.value);
  return m;
}

LiveMenuModel makeLiveMenuModel(const LiveMenuInputs& in, const LiveStrings& strings) {
  using Case = LiveOperationalState::Case;
  LiveMenuModel m;
  m.title = strings.localized("Marlo Live");
  m.statusColor = liveStatusColor(in.operationalState);
  m.statusText = strings.headerStatus(in.operationalState);
  m.liveSwitchLabel = strings.localized("Live");
  m.liveSwitchOn = in.isEnabled;
  m.liveSwitchEnabled = in.canToggleLive;

  if (in.snapshot.failureCode) {
    LiveMenuNotice notice;
    notice.text = strings.failure(*in.snapshot.failureCode);
    for (const LiveOperationalRecoveryAction action : recoveryActions(in.snapshot.failureCode, in.recoveryDestinations)) {
      notice.buttons.emplace_back(action, strings.operationalAction(action));
    }
    m.notice = std::move(notice);
  }

  m.separationHeading = strings.text(LiveStringKey::separationTypeHeading);
  for (const LiveSeparationType type : allCases<LiveSeparationType>()) {
    m.separationOptions.emplace_back(type, strings.separationTypeName(type));
  }
  m.separationType = in.separationType;
  const Case state = in.operationalState.kind();
  // Both conditions must hold: a failed state with Live still requested keeps the picker disabled,
  // a failed state with it no longer requested enables it. The tooltip below is chosen from this
  // result, so the two cannot disagree.
  m.separationPickerEnabled = !in.desiredState.enabled && (state == Case::off || state == Case::failed);
  m.separationPickerHelp = strings.text(m.separationPickerEnabled ? LiveStringKey::separationTypeHelp
                                                                  : LiveStringKey::separationTypeChangeDisabled);

  // The heading follows this flag alone and the rows follow the visible set, so whoever fills the
  // inputs must keep the two in agreement.
  m.showsMixerRows = in.hasVisibleMixerControls;
  if (m.showsMixerRows) {
    m.mixerHeading = strings.text(LiveStringKey::mixerHeading);
    for (const MixerControl control : MixerControl::controls(in.separationType)) {
      if (!in.mixerControlVisibility.visibleControls.contains(control)) continue;
      MixerChannelState channel;  // a stem without an entry: unmuted at 1.0
      // The master is tested first because the other branch dereferences control.stem().
      if (control.isMaster()) {
        channel = in.mixerState.master;
      } else if (const auto it = in.mixerState.stems.find(*control.stem()); it != in.mixerState.stems.end()) {
        channel = it->second;
      }
      m.rows.push_back(makeLiveGainRowModel(control, channel.isMuted, static_cast<double>(channel.gain), strings));
    }
  }

  // Leaving keyShift empty only hides the row; the shift itself is set back to zero by the view
  // when the developer section gets hidden.
  if (in.isDeveloperSectionVisible && in.isPitchShiftAvailable) {
    m.keyShift = makeLiveKeyShiftRowModel(in.desiredState.pitchShiftSemitones, strings);
  }
  if (in.isDeveloperSectionVisible) m.developer = makeLiveDeveloperSectionModel(in, strings);
  return m;
}

}  // namespace marlo
