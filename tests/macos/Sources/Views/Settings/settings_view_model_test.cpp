// The settings window's model: checkboxes per separation type, the chunk-mode list and the
// next-start line, the reset button and note, the analytics checkbox and the footer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../KeyStrings.h"
#include "Views/Settings/LiveSettingsViewModel.h"

namespace marlo {
namespace {

using testing::ElementsAre;

// Joins each checkbox's title and tick into one string, in the model's order, so a single
// ElementsAre checks which controls are there, how they are ordered and which are ticked.
std::vector<std::string> titles(const LiveSettingsViewModel& m) {
  std::vector<std::string> out;
  for (const auto& c : m.mixerControls) out.push_back(c.title + (c.checked ? " [x]" : " [ ]"));
  return out;
}

TEST(SettingsViewModel, CheckboxesFollowTheSeparationType) {
  LiveSettingsViewState s;
  // The set deliberately fits neither separation type: drums has no checkbox under karaoke, and
  // instrumental has none under four stems. Vocals is left out, so its checkbox must still be
  // listed, but unticked.
  s.mixerControlVisibility.visibleControls = {MixerControl::master(), MixerControl::stem(LiveStem::drums),
                                              MixerControl::stem(LiveStem::instrumental)};
  s.separationType = LiveSeparationType::karaoke;
  EXPECT_THAT(titles(makeLiveSettingsViewModel(s, keyStrings())),
              ElementsAre("<mixer.master> [x]", "<mixer.vocals> [ ]", "<mixer.instrumental> [x]"));
  // Only the type changes here. Drums now appears ticked from the same set, which shows that the
  // type picks the checkboxes and the set only ticks them.
  s.separationType = LiveSeparationType::fourStems;
  const auto four = makeLiveSettingsViewModel(s, keyStrings());
  EXPECT_THAT(titles(four), ElementsAre("<mixer.master> [x]", "<mixer.vocals> [ ]", "<mixer.drums> [x]",
                                        "<mixer.bass> [ ]", "<mixer.other> [ ]"));
  // Index 2 follows master and vocals. The control itself is compared because the title alone
  // would not show which stem a click on the checkbox changes.
  EXPECT_EQ(four.mixerControls[2].control, MixerControl::stem(LiveStem::drums));
}

TEST(SettingsViewModel, EightChunkOptionsAndTheNextStartLine) {
  LiveSettingsViewState s;
  s.chunkSelection = LiveChunkSelection::manual(LiveChunkMode::chunk8X);
  // The next start uses chunk16X while the choice is chunk8X, so the line expected below (185 ms,
  // learned) can only come from the summary and not from the selection.
  s.chunkPreferenceSummary = {s.chunkSelection, LiveChunkMode::chunk16X, LiveChunkStartSource::learned, true};
  const auto m = makeLiveSettingsViewModel(s, keyStrings());
  // Stops the test on a wrong count, since front() and back() on an empty list are undefined.
  ASSERT_EQ(m.chunkOptions.size(), 8u);
  EXPECT_EQ(m.chunkOptions.front().selection, LiveChunkSelection::automatic());
  EXPECT_EQ(m.chunkOptions.front().label, "<settings.performance.automatic>");
  EXPECT_EQ(m.chunkOptions.back().selection, LiveChunkSelection::manual(LiveChunkMode::chunkNormal));
  EXPECT_EQ(m.chunkOptions.back().label, "<settings.performance.chunk_option 3.0 s>");
  // selectedChunkOption is an index into chunkOptions, so it is checked by looking up the entry it
  // points to.
  EXPECT_EQ(m.chunkOptions[m.selectedChunkOption].selection, s.chunkSelection);
  EXPECT_EQ(m.nextStartTitle, "<settings.performance.next_start>");
  // The duration is filled in inside the brackets, as an argument of the text. The dot is the
  // plain character, whereas the footer's separator below comes out as "<dot>" because it is
  // looked up in the table.
  EXPECT_EQ(m.nextStartValue, "<settings.performance.chunk_option 185 ms> \u00B7 <settings.performance.source.learned>");
  EXPECT_EQ(m.chunkModeTitle, "<settings.performance.chunk_mode>");
}

TEST(SettingsViewModel, ResetButtonNoteAnalyticsAndFooter) {
  const struct {
    bool hasLearning, resetWhileLive, collecting;
    // The last two rows both have learning but differ in the reset flag, so the note has to follow
    // that flag and not the button's state.
    std::optional<std::string> version;
  } cases[] = {{false, false, false, std::nullopt}, {true, false, true, "Marlo Live 1.4.2"}, {true, true, false, std::nullopt}};
  for (const auto& c : cases) {
    LiveSettingsViewState s;
    s.chunkPreferenceSummary.hasLearning = c.hasLearning;
    s.didResetChunkLearningWhileLive = c.resetWhileLive;
    s.isCollectionEnabled = c.collecting;
    s.versionText = c.version;
    const auto m = makeLiveSettingsViewModel(s, keyStrings());
    EXPECT_EQ(m.resetLearningEnabled, c.hasLearning);
    // Without a reset the note is absent, not an empty text.
    EXPECT_EQ(m.resetActiveNote, c.resetWhileLive ? std::optional<std::string>("<settings.performance.reset_active_note>")
                                                  : std::nullopt);
    EXPECT_EQ(m.analyticsChecked, c.collecting);
    EXPECT_EQ(m.versionLine, c.version);
  }
  // A default state is enough here, as these texts do not depend on any setting.
  const auto m = makeLiveSettingsViewModel({}, keyStrings());
  EXPECT_EQ(m.termsTitle, "<menu.terms>");
  EXPECT_EQ(m.linkSeparator, "<dot>");
  EXPECT_EQ(m.privacyTitle, "<menu.privacy>");
  EXPECT_EQ(m.analyticsPrompt, "<analytics_sharing.prompt>");
}

}  // namespace
}  // namespace marlo
