// The texts of the engine's state values: the key each case looks up, and chunk durations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Localization/LiveStrings.h"
#include "strings_fixture.h"

using namespace marlo;

namespace {

// The bundle is static, so its temporary folder is written once and serves every test in this
// process; only the formatting locale changes from call to call. Each text is its own key in
// brackets, which lets a test see which key was looked up and where the arguments went.
LiveStrings everyKeyStrings(const char* locale) {
  static const StringsBundle bundle = [] {
    StringsBundle b;
    b.table("en.lproj", everyKeyTable());
    return b;
  }();
  return LiveStrings::forLanguage(bundle.main(), LiveInterfaceLanguage::en, LiveFormattingLocale::named(locale));
}

}  // namespace

TEST(StateStrings, PhaseAndHeaderStatus) {
  using S = LiveOperationalState;
  struct Case {
    LiveOperationalState state;
    std::string phase, header;
  };
  // Phase and header differ only while live. An activity that is waiting for or starting audio
  // replaces the phase in the header; rendering has no activity text, so the header falls back to
  // "<phase.live>".
  const Case cases[] = {
      {S::off(), "<phase.off>", "<phase.off>"},
      {S::starting(), "<phase.starting>", "<phase.starting>"},
      {S::live(LiveActivity::waitingForAudio), "<phase.live>", "<status.waiting_for_audio>"},
      {S::live(LiveActivity::startingAudio), "<phase.live>", "<status.starting_audio>"},
      {S::live(LiveActivity::rendering), "<phase.live>", "<phase.live>"},
      {S::recovering(), "<phase.recovering>", "<phase.recovering>"},
      {S::stopping(), "<phase.stopping>", "<phase.stopping>"},
      {S::failed(), "<phase.needs_attention>", "<phase.needs_attention>"},
  };
  const auto strings = everyKeyStrings("en_US");
  for (const auto& c : cases) {
    EXPECT_EQ(strings.phase(c.state), c.phase);
    EXPECT_EQ(strings.headerStatus(c.state), c.header);
  }
  EXPECT_EQ(strings.activity(LiveActivity::waitingForAudio), "<status.waiting_for_audio>");
  // No value, as opposed to an empty string, is what tells the caller to use the phase text.
  EXPECT_EQ(strings.activity(LiveActivity::rendering), std::nullopt);
}

TEST(StateStrings, EveryCaseLooksUpItsKey) {
  const auto strings = everyKeyStrings("en_US");
  // The results of all six enumerations go into one list in declaration order. The match below is
  // exact in order and length, so a case that is added, removed or moved fails until the expected
  // list follows: 7 failures, 4 actions, 5 stems, 2 separation types, 3 sources and 3 reasons, 24
  // in all.
  std::vector<std::string> got;
  for (const auto c : allCases<LiveFailureCode>()) got.push_back(strings.failure(c));
  for (const auto c : allCases<LiveOperationalRecoveryAction>()) got.push_back(strings.operationalAction(c));
  for (const auto c : allCases<LiveStem>()) got.push_back(strings.stemName(c));
  for (const auto c : allCases<LiveSeparationType>()) got.push_back(strings.separationTypeName(c));
  for (const auto c : allCases<LiveChunkStartSource>()) got.push_back(strings.chunkSource(c));
  for (const auto c : allCases<LiveChunkAdaptationReason>()) got.push_back(strings.chunkAdaptationReason(c));
  EXPECT_THAT(got, ::testing::ElementsAre(
                       "<failure.performance_incompatible>", "<failure.inference>", "<failure.permission>",
                       "<failure.audio_route>", "<failure.model>", "<failure.audio_restoration>", "<failure.unknown>",
                       "<action.try_again>", "<action.open_system_settings>", "<action.open_sound_settings>",
                       "<action.download_latest_version>",
                       "<mixer.vocals>", "<mixer.drums>", "<mixer.bass>", "<mixer.instrumental>", "<mixer.other>",
                       "<separation_type.four_stems>", "<separation_type.karaoke>",
                       "<settings.performance.source.default>", "<settings.performance.source.learned>",
                       "<settings.performance.source.manual>",
                       "<developer.reason.performance>", "<developer.reason.inference_errors>",
                       "<developer.reason.missing_output>"));
}

TEST(StateStrings, ChunkDurationsInEnglishAndFrenchLocales) {
  const auto english = everyKeyStrings("en_US");
  const auto french = everyKeyStrings("fr_FR");
  std::vector<std::string> en, fr;
  // Both lists are filled in the same pass, so equal positions belong to the same mode.
  for (const auto mode : allCases<LiveChunkMode>()) {
    en.push_back(english.chunkDuration(mode));
    fr.push_back(french.chunkDuration(mode));
  }
  // Durations under a second are whole milliseconds; from there on they are seconds with one
  // decimal, kept even when it is zero, as in "3.0 s". The locale changes only the decimal
  // separator, not the units.
  EXPECT_THAT(en, ::testing::ElementsAre("46 ms", "92 ms", "185 ms", "375 ms", "750 ms", "1.5 s", "3.0 s"));
  EXPECT_THAT(fr, ::testing::ElementsAre("46 ms", "92 ms", "185 ms", "375 ms", "750 ms", "1,5 s", "3,0 s"));

  // The automatic text takes no argument, so its key appears alone.
  EXPECT_EQ(french.chunkSelectionLabel(LiveChunkSelection::automatic()), "<settings.performance.automatic>");
  // A manual choice formats the duration first and then puts it into the option text, so the
  // French comma carries over into the label. The larger number in a mode's name goes with the
  // shorter chunk: chunk2X is 1.5 s and chunk64X is 46 ms.
  EXPECT_EQ(french.chunkSelectionLabel(LiveChunkSelection::manual(LiveChunkMode::chunk2X)),
            "<settings.performance.chunk_option 1,5 s>");
  EXPECT_EQ(english.chunkSelectionLabel(LiveChunkSelection::manual(LiveChunkMode::chunk64X)),
            "<settings.performance.chunk_option 46 ms>");
}
