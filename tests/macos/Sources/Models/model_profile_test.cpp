/*
 * Checks the built-in model profiles, the stems and numeric code of each separation type, and how
 * the chosen type is stored. Lookups fall back to a default instead of failing: an unknown profile
 * id gives medium, and a stored type that is not exactly "karaoke" gives four stems. The
 * repository test plants raw values in an in-memory store and then checks the text that saving
 * writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "Models/LiveModelProfile.h"
#include "Models/LiveSeparationTypeRepository.h"
#include "foundation/user_defaults.h"

namespace marlo {
namespace {

using ::testing::ElementsAre;

// Order, ids and file names are all pinned, and the default profile of each type must name the
// same file as its entry in the list.
TEST(LiveModelProfileTest, TwoBuiltInProfilesInOrder) {
  const auto all = LiveModelProfile::all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (LiveModelProfile{"medium", "Medium", "4stems128cm17.crypt", 1, LiveSeparationType::fourStems}));
  EXPECT_EQ(all[1], (LiveModelProfile{"karaoke", "Karaoke", "vocals16cm17.crypt", 1, LiveSeparationType::karaoke}));
  EXPECT_EQ(LiveModelProfile::defaultProfile(LiveSeparationType::fourStems).filename, "4stems128cm17.crypt");
  EXPECT_EQ(LiveModelProfile::defaultProfile(LiveSeparationType::karaoke).filename, "vocals16cm17.crypt");
}

TEST(LiveModelProfileTest, FindMatchesExactlyAndFallsBackToMedium) {
  // The match is exact, so a capital letter or a trailing space misses. "four_stems" is the stored
  // name of a separation type, not a profile id, and also ends at medium.
  const std::pair<std::string, std::string> rows[] = {
      {"medium", "medium"}, {"karaoke", "karaoke"}, {"", "medium"},          {"Karaoke", "medium"},
      {"four_stems", "medium"}, {"karaoke ", "medium"}, {"unknown", "medium"},
  };
  for (const auto& [id, expected] : rows) EXPECT_EQ(LiveModelProfile::find(id).id, expected) << '"' << id << '"';
}

// Both profiles carry generation 1, so a maximum of 1 keeps them and 0 or the lowest integer keeps
// neither. With one profile per type, the fallback is the same profile, which is why those rows
// expect the same ids.
TEST(LiveModelProfileTest, LatestKeepsGenerationsUpToTheMaximumAndFallsBackToTheTypesDefault) {
  constexpr auto kHuge = std::numeric_limits<std::int64_t>::max();
  constexpr auto kLowest = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t maximum;
    LiveSeparationType type;
    const char* expected;
  } rows[] = {
      {1, LiveSeparationType::fourStems, "medium"},  {1, LiveSeparationType::karaoke, "karaoke"},
      {0, LiveSeparationType::karaoke, "karaoke"},   {0, LiveSeparationType::fourStems, "medium"},
      {kHuge, LiveSeparationType::karaoke, "karaoke"}, {kLowest, LiveSeparationType::karaoke, "karaoke"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(LiveModelProfile::latest(row.maximum, row.type).id, row.expected)
        << row.maximum << " " << rawValue(row.type);
}

// Stem order matters in these checks, and the codes are fixed numbers: 0 for four stems and 1 for
// karaoke. Reordering the enum must not change them.
TEST(LiveSeparationTypeTest, StemsAndCoreCodes) {
  EXPECT_THAT(stems(LiveSeparationType::karaoke), ElementsAre(LiveStem::vocals, LiveStem::instrumental));
  EXPECT_THAT(stems(LiveSeparationType::fourStems),
              ElementsAre(LiveStem::vocals, LiveStem::drums, LiveStem::bass, LiveStem::other));
  EXPECT_EQ(separationTypeCode(LiveSeparationType::fourStems), 0u);
  EXPECT_EQ(separationTypeCode(LiveSeparationType::karaoke), 1u);
}

TEST(LiveSeparationTypeRepositoryTest, OnlyExactlyKaraokeLoadsAsKaraoke) {
  const auto defaults = foundation::UserDefaults::inMemory();
  const LiveSeparationTypeRepository repository(*defaults);
  EXPECT_EQ(repository.load(), LiveSeparationType::fourStems);  // nothing stored

  // A list that contains "karaoke" is not the text "karaoke", so it loads as four stems, as do the
  // integer, the empty text and the capitalized form.
  const std::pair<foundation::Value, LiveSeparationType> rows[] = {
      {foundation::Value("karaoke"), LiveSeparationType::karaoke},
      {foundation::Value("four_stems"), LiveSeparationType::fourStems},
      {foundation::Value("Karaoke"), LiveSeparationType::fourStems},
      {foundation::Value(""), LiveSeparationType::fourStems},
      {foundation::Value(std::int64_t{1}), LiveSeparationType::fourStems},
      {foundation::Value(std::vector<std::string>{"karaoke"}), LiveSeparationType::fourStems},
  };
  for (const auto& [stored, expected] : rows) {
    defaults->set(kSeparationTypeDefaultsKey, stored);
    EXPECT_EQ(repository.load(), expected);
  }

  // Checks the stored text as well as the loaded type: any text other than "karaoke" loads as four
  // stems, so loading alone would not notice a misspelt "four_stems".
  repository.save(LiveSeparationType::karaoke);
  EXPECT_EQ(defaults->string(kSeparationTypeDefaultsKey), "karaoke");
  EXPECT_EQ(repository.load(), LiveSeparationType::karaoke);
  repository.save(LiveSeparationType::fourStems);
  EXPECT_EQ(defaults->string(kSeparationTypeDefaultsKey), "four_stems");
}

}  // namespace
}  // namespace marlo
