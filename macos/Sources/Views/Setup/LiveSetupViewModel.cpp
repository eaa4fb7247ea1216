/*
 * Translates a snapshot of the setup state into the texts, icons and button labels to show,
 * keeping nothing between calls. Each row's helper picks a requirement state and an accessory,
 * then passes both to row(), which derives the icon, opacity and accessibility value from that one
 * state so that they cannot disagree.
 */
#include "Views/Setup/LiveSetupViewModel.h"

namespace marlo {
namespace {

std::string stateText(LiveSetupRequirementState state, const LiveStrings& strings) {
  switch (state) {
    case LiveSetupRequirementState::locked: return strings.text(LiveStringKey::setupStateNext);
    case LiveSetupRequirementState::current: return strings.text(LiveStringKey::setupStateCurrent);
    case LiveSetupRequirementState::completed: return strings.text(LiveStringKey::setupStateCompleted);
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new state is left out.
  return {};
}

// A completed state discards the caller's `icon`, so callers pass their ordinary one whatever the
// state.
LiveSetupRowModel row(LiveSetupIconModel icon, LiveStringKey title, LiveStringKey description,
                      LiveSetupRequirementState state, LiveSetupAccessoryModel accessory, const LiveStrings& strings) {
  LiveSetupRowModel r;
  r.icon = state == LiveSetupRequirementState::completed
               ? LiveSetupIconModel{false, kSetupCompletedSymbol, LiveSetupTint::green}
               : std::move(icon);
  r.title = strings.text(title);
  r.description = strings.text(description);
  r.state = state;
  r.opacity = state == LiveSetupRequirementState::locked ? kLockedRowOpacity : 1.0;
  r.accessibilityValue = stateText(state, strings);
  r.accessory = std::move(accessory);
  return r;
}

LiveSetupRowModel systemAudioRow(LiveSetupSystemAudioState audio, bool canOpenSettings, const LiveStrings& strings) {
  using K = LiveStringKey;
  // The braces below fill kind, text, primary button and secondary button in that order; an empty
  // pair leaves that string blank.
  LiveSetupAccessoryModel accessory;
  // Only completion changes this, so a denied or requesting row keeps its own icon and full
  // opacity.
  auto state = LiveSetupRequirementState::current;
  switch (audio) {
    case LiveSetupSystemAudioState::ready:
      accessory = {LiveSetupAccessoryKind::enableButton, {}, strings.text(K::setupSystemAudioEnable), {}};
      break;
    case LiveSetupSystemAudioState::requesting:
      accessory = {LiveSetupAccessoryKind::working, strings.text(K::setupSystemAudioEnabling), {}, {}};
      break;
    case LiveSetupSystemAudioState::completed:
      state = LiveSetupRequirementState::completed;
      accessory = {LiveSetupAccessoryKind::completedLabel, strings.text(K::setupSystemAudioComplete), {}, {}};
      break;
    case LiveSetupSystemAudioState::denied:
      accessory = {LiveSetupAccessoryKind::denied, strings.text(K::setupSystemAudioDenied),
                   strings.text(K::actionCheckAgain),
                   canOpenSettings ? strings.text(K::actionOpenSystemSettings) : std::string()};
      break;
  }
  return row({false, kSetupSystemAudioSymbol, LiveSetupTint::secondary}, K::setupSystemAudioTitle,
             K::setupSystemAudioDescription, state, std::move(accessory), strings);
}

LiveSetupRowModel readyRow(const LiveSetupViewState& s, const LiveStrings& strings) {
  using K = LiveStringKey;
  LiveSetupAccessoryModel accessory;
  auto state = LiveSetupRequirementState::current;
  // Failure is tested first, so it wins even when opening is possible: with both flags true the
  // row offers "try again", and with only the failure flag set it is still not locked.
  if (s.didFailToOpenMarloLive) {
    accessory = {LiveSetupAccessoryKind::failed, strings.text(K::setupReadyPresentationFailed),
                 strings.text(K::actionTryAgain), {}};
  } else if (s.canOpenMarloLive) {
    accessory = {LiveSetupAccessoryKind::openButton, {}, strings.text(K::setupReadyOpen), {}};
  } else {
    state = LiveSetupRequirementState::locked;
    accessory = {LiveSetupAccessoryKind::nextLabel, strings.text(K::setupStateNext), {}, {}};
  }
  // Never shown completed: a successful opening closes the window.
  return row({true, {}, LiveSetupTint::secondary}, K::setupReadyTitle, K::setupReadyDescription, state,
             std::move(accessory), strings);
}

}  // namespace

// The rows are worked out independently: completed system audio does not unlock the ready row by
// itself, `canOpenMarloLive` does. The privacy texts and switch are filled even when the section
// is hidden.
LiveSetupViewModel makeLiveSetupViewModel(const LiveSetupViewState& state, const LiveStrings& strings) {
  LiveSetupViewModel m;
  m.title = strings.text(LiveStringKey::setupTitle);
  m.subtitle = strings.text(LiveStringKey::setupSubtitle);
  m.systemAudio = systemAudioRow(state.systemAudioState, state.canOpenSystemAudioSettings, strings);
  m.ready = readyRow(state, strings);
  m.privacy.visible = state.showsAnalyticsConsent;
  m.privacy.title = strings.text(LiveStringKey::setupPrivacyTitle);
  m.privacy.switchTitle = strings.text(LiveStringKey::settingsAnalyticsSharing);
  m.privacy.switchOn = state.sharingAllowed;
  m.privacy.description = strings.text(LiveStringKey::setupPrivacyAnalyticsDescription);
  return m;
}

}  // namespace marlo
