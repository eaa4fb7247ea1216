// The table lint: complete tables pass; each kind of slip is named with its file, line and key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "../../platform/foundation/test_dir.h"
#include "Localization/LiveStringKey.h"
#include "strings_lint.h"

using namespace marlo;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Feeds the lint generated tables and compares the problems it reports, as formatted text, with
// the exact lines expected. table() builds a correct table from kLiveStringKeys and
// kLiveLiteralStringKeys, and a test plants its slips by overriding single entries. lineOf()
// computes expected line numbers from the layout table() produces, so the two have to change
// together. The last test also goes through files in a directory, one table per language.
const std::string kFile = "fr.lproj/Localizable.strings";

// A complete, correct table, one entry per line in key order (line 1 is a comment), with
// `overrides` replacing an entry's whole line ("" drops it).
std::string table(const std::map<std::string, std::string>& overrides = {}) {
  std::string out = "/* fixture */\n";
  auto line = [&](std::string_view key, const std::string& entry) {
    const auto it = overrides.find(std::string(key));
    // The newline is added even for an empty override, so a dropped entry leaves a blank line and
    // the entries after it keep their line numbers.
    out += (it != overrides.end() ? it->second : entry) + "\n";
  };
  for (const auto& info : kLiveStringKeys) {
    std::string text = "T";
    // One specifier per argument: the signature "@u" gives "T %@ %u", and an empty one gives just
    // "T".
    for (const char c : info.arguments) text += c == 'u' ? " %u" : " %@";
    line(info.rawValue, "\"" + std::string(info.rawValue) + "\" = \"" + text + "\";");
  }
  for (const auto literal : kLiveLiteralStringKeys) line(literal, "\"" + std::string(literal) + "\" = \"x\";");
  return out;
}

std::size_t lineOf(LiveStringKey key) { return static_cast<std::size_t>(key) + 2; }

// Keeps the order in which the lint reports, which the ElementsAre checks then compare as well.
std::vector<std::string> problems(const StringsLintTable& t) {
  std::vector<std::string> out;
  for (const auto& p : t.problems) out.push_back(formatLintProblem(p));
  return out;
}

}  // namespace

TEST(StringsLint, SpecifiersMustConsumeTheKeysArguments) {
  struct Case {
    std::string text;
    std::string signature;
    // No value means the text must be accepted.
    std::optional<std::string> problem;
  };
  // A signature holds one character per argument, "@" for a text and "u" for a number. In "50% %@"
  // the bare percent sign is read on through the space as the specifier "% %"; a literal one is
  // written "%%", as in "100%% of %@". With an empty signature even "%%" is refused, because such
  // a text is shown unformatted.
  const Case cases[] = {
      {"Mute %@", "@", std::nullopt},
      {"%u of %u", "uu", std::nullopt},
      {"%2$@ then %1$@", "@@", std::nullopt},   // reordered by position
      {"%1$@ and %1$@ %2$u", "@u", std::nullopt},
      {"100%% of %@", "@", std::nullopt},
      {"Plain text", "", std::nullopt},
      {"Mute", "@", "takes 1 argument(s) but has 0 specifier(s)"},
      {"%@ %@", "@", "takes 1 argument(s) but has 2 specifier(s)"},
      {"%@ of %u", "uu", "specifier 1 \"%@\" but argument 1 is a number (%u)"},
      {"%s", "@", "unknown specifier \"%s\" (use %@, %u, %N$@, %N$u or %%)"},
      {"%1$s", "@", "unknown specifier \"%1$s\" (use %@, %u, %N$@, %N$u or %%)"},
      {"50% %@", "@", "unknown specifier \"% %\" (use %@, %u, %N$@, %N$u or %%)"},
      {"%@ %n", "@", "unknown specifier \"%n\" (use %@, %u, %N$@, %N$u or %%)"},
      {"%1$@ %@", "@@", "mixes numbered and unnumbered specifiers"},
      {"%3$@ %1$@", "@@", "\"%3$@\" names argument 3 of 2"},
      {"%1$u %2$@", "@@", "\"%1$u\" but argument 1 is a text (%@)"},
      {"%1$@ %1$@", "@@", "argument 2 is never used"},
      {"Now %@", "", "takes no arguments and is shown as written, so it must hold no \"%\" (found \"%@\")"},
      {"100%%", "", "takes no arguments and is shown as written, so it must hold no \"%\" (found \"%%\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkStringFormat(c.text, c.signature), c.problem) << c.text;
}

TEST(StringsLint, ACompleteTablePasses) {
  const auto t = lintStringTable(table(), kFile);
  EXPECT_THAT(problems(t), IsEmpty());
  EXPECT_EQ(t.keyCount, kLiveStringTableEntryCount);
}

TEST(StringsLint, NamesFileLineAndKeyOfEachSlip) {
  // The "Live" line holds three entries: a valid one, a second phase.live and an unknown key, so
  // two problems share that line.
  const auto t = lintStringTable(
      table({{"mixer.mute", "\"mixer.mute\" = \"Couper\";"},
             {"phase.off", ""},
             {"phase.live", "\"phase.live\" = \"\";"},
             {"developer.assessment.pass", "\"developer.assessment.pass\" = \"%u sur %@\";"},
             {"Live", "\"Live\" = \"x\"; \"phase.live\" = \"again\"; \"phase.bogus\" = \"?\";"}}),
      kFile);
  const std::string mute = std::to_string(lineOf(LiveStringKey::mixerMute));
  const std::string live = std::to_string(lineOf(LiveStringKey::phaseLive));
  const std::string pass = std::to_string(lineOf(LiveStringKey::developerAssessmentPass));
  const std::string last = std::to_string(kLiveStringKeys.size() + 3);
  // Problems are expected in line order, with the missing key last and without a line number,
  // since it has none.
  EXPECT_THAT(problems(t),
              ElementsAre(kFile + ":" + live + ": phase.live: empty text",
                          kFile + ":" + mute + ": mixer.mute: takes 1 argument(s) but has 0 specifier(s)",
                          kFile + ":" + pass + ": developer.assessment.pass: specifier 2 \"%@\" but argument 2 is a number (%u)",
                          kFile + ":" + last + ": phase.live: duplicate key (first at line " + live + ")",
                          kFile + ":" + last + ": phase.bogus: unknown key",
                          kFile + ": phase.off: missing"));
  // Only the dropped phase.off lowers the count: entries with a faulty text still count, while the
  // duplicate and the unknown key add nothing.
  EXPECT_EQ(t.keyCount, kLiveStringTableEntryCount - 1);
}

TEST(StringsLint, SyntaxErrorsAndUnreadableFilesFailTheirLanguage) {
  const auto broken = lintStringTable("\"menu.quit\" = \"Quitter\"\n\"menu.support\" = \"x\";", kFile);
  EXPECT_THAT(problems(broken), ElementsAre(kFile + ":2:1: expected ';' after the text"));

  TestDir dir;
  dir.write("en.lproj/Localizable.strings", table());
  dir.write("fr.lproj/Localizable.strings", table({{"menu.quit", "\"menu.quit\" = \"%@\";"}}));
  // The results come in the order en, fr, es. No Spanish file was written, yet its table is still
  // returned, carrying the read error.
  const auto tables = lintStringTables(dir.path());
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_THAT(problems(tables[0]), IsEmpty());
  EXPECT_EQ(tables[1].problems.size(), 1u);
  EXPECT_THAT(problems(tables[2]), ElementsAre("es.lproj/Localizable.strings: cannot read: not found"));
}
