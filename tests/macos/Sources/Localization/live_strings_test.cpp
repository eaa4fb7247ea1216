// LiveStrings: which table is read, what a missing table or key shows, and numbers in texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Localization/LiveNumberFormat.h"
#include "Localization/LiveStrings.h"
#include "foundation/log.h"
#include "strings_fixture.h"

using namespace marlo;

using ::testing::HasSubstr;

namespace {

// The formatting locale is passed separately from the interface language, so tests can pair French
// texts with English number rules and the reverse.
const LiveFormattingLocale kEnglish = LiveFormattingLocale::named("en_US");
const LiveFormattingLocale kFrench = LiveFormattingLocale::named("fr_FR");

// The argument becomes the text of "phase.live", so a test can tell which table was read. It is
// inserted without escaping and must not contain quotes or backslashes.
std::string tableSaying(const std::string& live) {
  return "\"phase.live\" = \"" + live + "\";\n\"mixer.mute\" = \"Mute %@\";\n"
         "\"mixer.pitch.original\" = \"Original\";\n\"mixer.pitch.semitones\" = \"%@ st\";\n"
         "\"settings.performance.chunk_option\" = \"100%% of %@\";\n\"Live\" = \"Live!\";\n";
}

}  // namespace

TEST(LiveStrings, LanguageFolderThenEnglishThenTheBundlesOwnTable) {
  struct Case {
    std::vector<std::string> folders;  // tables present; "" is the bundle's own
    std::string expectedLive;
    std::string expectedFolder;
  };
  // French is requested in each case. Every table says its own folder name, so the text shown
  // identifies its source; the last two cases report the same bundle folder and differ only in
  // that text.
  const Case cases[] = {
      {{"fr.lproj", "en.lproj", ""}, "fr.lproj", "fr.lproj"},
      {{"en.lproj", ""}, "en.lproj", "en.lproj"},  // French user, no French folder
      {{""}, "", "MarloLive.app"},                 // neither folder: the bundle's own table
      {{}, "phase.live", "MarloLive.app"},         // nothing at all: the key itself
  };
  for (const auto& c : cases) {
    StringsBundle bundle;
    for (const auto& folder : c.folders) bundle.table(folder, tableSaying(folder));
    const auto strings = LiveStrings::forLanguage(bundle.main(), LiveInterfaceLanguage::fr, kEnglish);
    EXPECT_EQ(strings.text(LiveStringKey::phaseLive), c.expectedLive);
    EXPECT_EQ(strings.resourceBundle().bundlePath().filename(), c.expectedFolder);
  }
}

TEST(LiveStrings, AFolderThatIsNotAFolderFallsBackToEnglish) {
  StringsBundle bundle;
  // A plain file takes the name of the French folder, so finding that the path exists is not
  // enough to choose it.
  bundle.file("fr.lproj", "not a folder");
  bundle.table("en.lproj", tableSaying("english"));
  const auto strings = LiveStrings::forLanguage(bundle.main(), LiveInterfaceLanguage::fr, kEnglish);
  EXPECT_EQ(strings.text(LiveStringKey::phaseLive), "english");
}

TEST(LiveStrings, MissingEntriesShowTheKeyEvenWithArguments) {
  StringsBundle bundle;
  bundle.table("en.lproj", "\"phase.off\" = \"Off\";");
  const auto strings = LiveStrings::forLanguage(bundle.main(), LiveInterfaceLanguage::en, kEnglish);
  EXPECT_EQ(strings.text(LiveStringKey::phaseOff), "Off");
  EXPECT_EQ(strings.text(LiveStringKey::phaseLive), "phase.live");
  // With no entry there is no format to fill, so the argument is dropped and the bare key is
  // shown. The pitch text for 3 goes the same way.
  EXPECT_EQ(strings.text(LiveStringKey::mixerPitchSemitones, {std::string("+3")}), "mixer.pitch.semitones");
  EXPECT_EQ(strings.pitchShift(3), "mixer.pitch.semitones");
  EXPECT_EQ(strings.localized("Marlo Live"), "Marlo Live");
}

TEST(LiveStrings, TextsWithoutArgumentsAreNotFormatted) {
  StringsBundle bundle;
  bundle.table("en.lproj", tableSaying("Live"));
  const auto strings = LiveStrings::forLanguage(bundle.main(), LiveInterfaceLanguage::en, kEnglish);
  // Without arguments the text is returned as stored, specifier included.
  EXPECT_EQ(strings.text(LiveStringKey::mixerMute), "Mute %@");
  EXPECT_EQ(strings.text(LiveStringKey::mixerMute, {std::string("Drums")}), "Mute Drums");
  // Only formatting turns "%%" into a single percent sign, so "100%% of %@" with "92 ms" gives
  // "100% of 92 ms".
  EXPECT_EQ(strings.text(LiveStringKey::settingsPerformanceChunkOption, {std::string("92 ms")}), "100% of 92 ms");
  // The entry differs from its key, which shows that the table was read and the key was not just
  // echoed.
  EXPECT_EQ(strings.localized("Live"), "Live!");
  const auto copy = strings;  // copies share the table
  EXPECT_EQ(copy.text(LiveStringKey::mixerMute, {std::string("Bass")}), "Mute Bass");
}

TEST(LiveStrings, ARefusedTableShowsKeysAndLogsWhereItStopped) {
  auto sink = std::make_shared<foundation::RecordingLogSink>();
  // The sink has to be in place before the strings are made, because the table is parsed and the
  // refusal logged there. The previous sink is put back before the first check, so a failed
  // assertion can't leave this one installed for other tests.
  const auto previous = foundation::setProcessLogSink(sink);
  StringsBundle bundle;
  bundle.table("fr.lproj", "\"phase.off\" = \"Arr\u00eat\";\n\"phase.live\" = \"En direct\"\n");
  bundle.table("en.lproj", tableSaying("english"));  // no per-key fallback to English
  const auto strings = LiveStrings::forLanguage(bundle.main(), LiveInterfaceLanguage::fr, kEnglish);
  foundation::setProcessLogSink(previous);
  // This entry is well formed and comes before the error, yet it shows its key: one syntax error
  // rejects the whole table.
  EXPECT_EQ(strings.text(LiveStringKey::phaseOff), "phase.off");
  EXPECT_EQ(strings.text(LiveStringKey::phaseLive), "phase.live");
  const auto messages = sink->messages();
  // This must stop the test on failure, since the next checks read the first message.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], HasSubstr("fr.lproj/Localizable.strings"));
  EXPECT_THAT(messages[0], HasSubstr("line=3 column=1 reason=expected ';' after the text"));
}

TEST(LiveStrings, PitchShiftCarriesAnExplicitSign) {
  StringsBundle bundle;
  bundle.table("en.lproj", tableSaying("Live"));
  const auto strings = LiveStrings::forLanguage(bundle.main(), LiveInterfaceLanguage::en, kFrench);
  // Zero has a text of its own; other shifts put a signed number into "%@ st". The minus stays a
  // plain hyphen under the French locale too.
  EXPECT_EQ(strings.pitchShift(0), "Original");
  EXPECT_EQ(strings.pitchShift(5), "+5 st");
  EXPECT_EQ(strings.pitchShift(-12), "-12 st");
}

TEST(LiveStrings, NumbersFollowTheFormattingLocale) {
  const std::string nbsp = "\u00A0";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double gain;
    std::string english, french;
  };
  // A gain is multiplied by 100 and rounded to a whole percent, ties going to the even digit:
  // 0.135 gives 13.5, then 14. French puts a no-break space before the sign and a narrow one
  // between thousands, as 12.5 shows. NaN loses its sign while infinity keeps it.
  const Case percentages[] = {
      {0.5, "50%", "50" + nbsp + "%"},
      {1.0, "100%", "100" + nbsp + "%"},
      {0.125, "12%", "12" + nbsp + "%"},   // half-even: 12.5 rounds to 12
      {0.135, "14%", "14" + nbsp + "%"},
      {0.0, "0%", "0" + nbsp + "%"},
      {12.5, "1,250%", "1\u202F250" + nbsp + "%"},
      {nan, "NaN%", "NaN" + nbsp + "%"},
      {-nan, "NaN%", "NaN" + nbsp + "%"},  // what 0.0 / 0.0 gives on this processor
      {inf, "\u221E%", "\u221E" + nbsp + "%"},
      {-inf, "-\u221E%", "-\u221E" + nbsp + "%"},
  };
  const LiveNumberFormat english(kEnglish), french(kFrench);
  for (const auto& c : percentages) {
    EXPECT_EQ(english.percentage(c.gain), c.english) << c.gain;
    EXPECT_EQ(french.percentage(c.gain), c.french) << c.gain;
  }
  struct Decimal {
    double value;
    int digits;
    std::string english, french;
  };
  // Decimals have a fixed number of digits and no thousands separator, so 1234.56 becomes "1234.6"
  // where a percentage of that size would be grouped.
  const Decimal decimals[] = {
      {12.5, 1, "12.5", "12,5"},  {30.0, 1, "30.0", "30,0"},     {-12.5, 1, "-12.5", "-12,5"},
      {1234.56, 1, "1234.6", "1234,6"}, {1.5, 0, "2", "2"},       {46.0, 0, "46", "46"},
      {0.25, 99, "0.250000000000000", "0,250000000000000"},        // digits are clamped to 15
  };
  for (const auto& d : decimals) {
    EXPECT_EQ(english.decimal(d.value, d.digits), d.english) << d.value;
    EXPECT_EQ(french.decimal(d.value, d.digits), d.french) << d.value;
  }
  EXPECT_EQ(LiveNumberFormat(LiveFormattingLocale::root()).percentage(0.5), "50%");
}

TEST(LiveStrings, PercentageFallbackRoundsHalfAwayFromZero) {
  struct Case {
    double value;
    std::string expected;
  };
  // Ties go away from zero here, so 0.125 gives 13% where the locale's formatter gives 12%. A
  // small negative such as -0.004 rounds to zero and must not show a minus. 1e20 becomes 1e22,
  // beyond the range of a 64-bit integer, and is still written out in full without grouping.
  const Case cases[] = {
      {0.125, "13%"},  {-0.125, "-13%"}, {0.004, "0%"}, {-0.004, "0%"}, {1.0, "100%"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN%"},
      {std::numeric_limits<double>::infinity(), "\u221E%"},
      {-1e308, "-\u221E%"},  // times 100 overflows
      {1e20, "10000000000000000000000%"},
  };
  for (const auto& c : cases) EXPECT_EQ(livePercentageFallback(c.value), c.expected) << c.value;
}

TEST(LiveStrings, SourceTablesGiveATextForEveryKeyInEveryLanguage) {
  const auto resources = foundation::Bundle::open(MARLO_LIVE_RESOURCES_DIR);
  ASSERT_TRUE(resources);
  for (const auto language : allCases<LiveInterfaceLanguage>()) {
    const auto strings = LiveStrings::forLanguage(*resources, language, kEnglish);
    // Checking the folder rules out the English fallback, which would otherwise supply texts and
    // hide a missing language.
    EXPECT_EQ(strings.resourceBundle().bundlePath().filename(), std::string(rawValue(language)) + ".lproj");
    // A missing entry shows its key, so a text equal to the key means that the table lacks it.
    for (const auto& info : kLiveStringKeys) EXPECT_NE(strings.text(info.key), info.rawValue) << rawValue(language);
    // Literal keys are readable text and may equal their own entry, so they are only checked for
    // being non-empty.
    for (const auto literal : kLiveLiteralStringKeys) EXPECT_FALSE(strings.localized(literal).empty());
  }
}
