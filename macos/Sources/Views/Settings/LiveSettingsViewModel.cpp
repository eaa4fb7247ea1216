/*
 * Builds a complete settings model in one pass, copying flags from the state and looking up
 * wording through the strings passed in. Nothing is kept between calls, so each result replaces
 * the previous model whole.
 */
#include "Views/Settings/LiveSettingsViewModel.h"

namespace marlo {

LiveSettingsViewModel makeLiveSettingsViewModel(const LiveSettingsViewState& state, const LiveStrings& strings) {
  using K = LiveStringKey;
  LiveSettingsViewModel m;

  m.mixerHeading = strings.text(K::menuShowInMixer);
  for (const MixerControl control : MixerControl::controls(state.separationType)) {
    // The master test must come first: the other branch dereferences stem(), which needs a value.
    const std::string title = control.isMaster() ? strings.text(K::mixerMaster) : strings.stemName(*control.stem());
    m.mixerControls.push_back({control, title, state.mixerControlVisibility.visibleControls.count(control) > 0});
  }

  m.performanceHeading = strings.text(K::settingsPerformanceHeading);
  m.chunkModeTitle = strings.text(K::settingsPerformanceChunkMode);
  const auto options = LiveChunkSelection::options();
  for (std::size_t i = 0; i < options.size(); ++i) {
    m.chunkOptions.push_back({options[i], strings.chunkSelectionLabel(options[i])});
    // The index follows the order of options(), so a picker filled in that order can use it
    // directly. If no option equals the stored selection, it keeps its default of 0, the first
    // entry.
    if (options[i] == state.chunkSelection) m.selectedChunkOption = static_cast<int>(i);
  }
  const LiveChunkPreferenceSummary& summary = state.chunkPreferenceSummary;
  m.nextStartTitle = strings.text(K::settingsPerformanceNextStart);
  m.nextStartValue = strings.text(K::settingsPerformanceChunkOption, {strings.chunkDuration(summary.nextStartMode)}) +
                     " \u00B7 " + strings.chunkSource(summary.source);
  m.fallbackExplanation = strings.text(K::settingsPerformanceFallbackExplanation);
  m.resetLearningTitle = strings.text(K::settingsPerformanceResetLearning);
  m.resetLearningEnabled = summary.hasLearning;
  // Otherwise the optional stays empty, which tells "no note" apart from an empty text.
  if (state.didResetChunkLearningWhileLive) m.resetActiveNote = strings.text(K::settingsPerformanceResetActiveNote);

  m.analyticsTitle = strings.text(K::settingsAnalyticsSharing);
  m.analyticsChecked = state.isCollectionEnabled;
  m.analyticsPrompt = strings.text(K::analyticsSharingPrompt);

  m.versionLine = state.versionText;
  m.termsTitle = strings.text(K::menuTerms);
  m.linkSeparator = strings.localized("\u00B7");
  m.privacyTitle = strings.text(K::menuPrivacy);
  return m;
}

}  // namespace marlo
