// What the settings window shows, as plain values: made from the store's published state by a
// pure function, applied to widgets by LiveSettingsView, read by tests without Qt.
//
//   mixer controls   "menu.show_in_mixer"; one checkbox per MixerControl::controls(type), in that
//                    order: "mixer.master", then the stems' names; checked when visible
//   performance      "settings.performance.heading"; "…chunk_mode" over the eight
//                    LiveChunkSelection::options() labelled by chunkSelectionLabel(); the line
//                    "…next_start" with chunk_option(chunkDuration(next)) + " · " + chunkSource();
//                    "…fallback_explanation"; "…reset_learning", enabled with learning;
//                    "…reset_active_note" only after a reset while Live ran
//   analytics        "settings.analytics_sharing", checked when collection is enabled (whoever
//                    enabled it: the user or the remote policy); "analytics_sharing.prompt"
//   footer           the version text when there is one; "menu.terms" "·" "menu.privacy"
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Localization/LiveStrings.h"
#include "Models/LiveChunkMode.h"
#include "Models/LiveMixerState.h"
#include "Models/MixerControlVisibility.h"

namespace marlo {

// The store's published values the view reads, and the footer's inputs.
struct LiveSettingsViewState {
  LiveSeparationType separationType = LiveSeparationType::fourStems;
  MixerControlVisibility mixerControlVisibility = MixerControlVisibility::all();
  LiveChunkSelection chunkSelection;
  LiveChunkPreferenceSummary chunkPreferenceSummary;
  bool didResetChunkLearningWhileLive = false;
  bool isCollectionEnabled = false;
  std::optional<std::string> versionText;
};

struct LiveSettingsCheckboxModel {
  MixerControl control;
  std::string title;
  bool checked = false;
  bool operator==(const LiveSettingsCheckboxModel&) const = default;
};

struct LiveSettingsChunkOptionModel {
  LiveChunkSelection selection;
  std::string label;
  bool operator==(const LiveSettingsChunkOptionModel&) const = default;
};

struct LiveSettingsViewModel {
  std::string mixerHeading;
  std::vector<LiveSettingsCheckboxModel> mixerControls;

  std::string performanceHeading;
  std::string chunkModeTitle;
  std::vector<LiveSettingsChunkOptionModel> chunkOptions;
  int selectedChunkOption = 0;  // index into chunkOptions
  std::string nextStartTitle;
  std::string nextStartValue;  // "92 ms · Learned"
  std::string fallbackExplanation;
  std::string resetLearningTitle;
  bool resetLearningEnabled = false;
  std::optional<std::string> resetActiveNote;

  std::string analyticsTitle;
  bool analyticsChecked = false;
  std::string analyticsPrompt;

  std::optional<std::string> versionLine;
  std::string termsTitle;
  std::string linkSeparator;
  std::string privacyTitle;
};

LiveSettingsViewModel makeLiveSettingsViewModel(const LiveSettingsViewState& state, const LiveStrings& strings);

}  // namespace marlo
