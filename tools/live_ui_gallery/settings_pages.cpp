/*
 * Builds the settings pages, each a real settings view over a preview store holding one fixed
 * state. A make function prepares the state, and settings() creates store, link opener and view
 * together and returns them as a shot. States are built anew on every call, so changing one page's
 * state leaves the others alone.
 */
#include <memory>

#include "Views/Settings/LiveSettingsPreviewStore.h"
#include "Views/Settings/LiveSettingsView.h"
#include "appkit/workspace_opener.h"
#include "gallery.h"

namespace gallery {

namespace {

using namespace marlo;

// Records and opens nothing: the gallery never starts a browser.
class InertOpener final : public appkit::WorkspaceOpener {
 public:
  // The handler is dropped without being called, so code waiting for the outcome of an open would
  // never hear back.
  void open(const std::string&, const appkit::OpenConfiguration&, appkit::OpenHandler) override {}
};

// Store and opener come before the view, so the view is destroyed ahead of what it was given.
struct SettingsShot {
  SettingsShot(Context& context, const LiveSettingsViewState& values) : store(context.main, values) {}
  LiveSettingsPreviewStore store;
  InertOpener opener;
  std::unique_ptr<LiveSettingsView> view;
};

Shot settings(Context& context, const LiveSettingsViewState& values) {
  auto shot = std::make_shared<SettingsShot>(context, values);
  shot->view = std::make_unique<LiveSettingsView>(
      shot->store,
      LiveSettingsFooter{"Marlo Live 1.4.2 (142)", "https://marlo.example/en/terms", "https://marlo.example/en/privacy"},
      shot->opener, context.strings);
  return Shot{shot, shot->view.get()};
}

// The reset note is left at its default here, and the pages built on this state list
// settingsResetNote as absent.
LiveSettingsViewState learned(LiveSeparationType type) {
  LiveSettingsViewState state;
  state.separationType = type;
  state.chunkPreferenceSummary.nextStartMode = LiveChunkMode::chunk16X;
  state.chunkPreferenceSummary.source = LiveChunkStartSource::learned;
  state.chunkPreferenceSummary.hasLearning = true;
  state.isCollectionEnabled = true;
  return state;
}

}  // namespace

std::vector<Page> settingsPages() {
  const std::vector<std::string> always = {"settingsChunkPicker", "settingsResetButton", "settingsAnalyticsCheckbox"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = always;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  return {
      {"settings_karaoke.png", kLiveSettingsViewWidth,
       with({"settingsCheckbox.master", "settingsCheckbox.vocals", "settingsCheckbox.instrumental"}),
       {"settingsCheckbox.drums", "settingsResetNote"},
       [](Context& c) { return settings(c, learned(LiveSeparationType::karaoke)); }},
      {"settings_four_stems.png", kLiveSettingsViewWidth,
       with({"settingsCheckbox.master", "settingsCheckbox.vocals", "settingsCheckbox.drums", "settingsCheckbox.bass",
             "settingsCheckbox.other"}),
       {"settingsCheckbox.instrumental", "settingsResetNote"},
       [](Context& c) {
         // Drums are taken out of the visible mixer controls, yet settingsCheckbox.drums stays
         // among the expected parts: hiding a control must not remove the checkbox that brings it
         // back.
         LiveSettingsViewState state = learned(LiveSeparationType::fourStems);
         state.mixerControlVisibility.visibleControls.erase(MixerControl::stem(LiveStem::drums));
         return settings(c, state);
       }},
      {"settings_reset_note.png", kLiveSettingsViewWidth, with({"settingsResetNote"}), {},
       [](Context& c) {
         // Starts from the default state rather than learned(), since a reset leaves no learning
         // to show.
         LiveSettingsViewState state;
         state.didResetChunkLearningWhileLive = true;
         return settings(c, state);
       }},
  };
}

}  // namespace gallery
