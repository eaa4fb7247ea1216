/*
 * Checks how the chunk choice is stored, resolved and learned, with an in-memory defaults store
 * that the tests also read and write directly. A start is resolved from three stored values: the
 * user's selection, a dictionary of learned modes keyed by context, and a learning revision.
 * Learning hands back the revision that was resolved at the session's start, and a reset raises
 * it, so a learn from before the reset is dropped. Stored values that cannot be understood count
 * as absent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "Models/LiveChunkPreferencesRepository.h"
#include "foundation/user_defaults.h"

namespace marlo {
namespace {

using M = LiveChunkMode;
using ::testing::ElementsAre;
using ::testing::Pair;

// The two contexts differ in the profile alone, so a mode learned for one that showed up for the
// other would mean the profile is missing from the key.
const LiveChunkLearningContext kMedium{"medium", 1, 44100};
const LiveChunkLearningContext kKaraoke{"karaoke", 1, 44100};

// googletest builds a new fixture for each test, so no selection, learned mode or revision carries
// over from one test to the next.
class ChunkPreferencesTest : public ::testing::Test {
 protected:
  // Must stay declared before repository_: members are initialized in declaration order, and the
  // repository is constructed from this store.
  std::shared_ptr<foundation::UserDefaults> defaults_ = foundation::UserDefaults::inMemory();
  LiveChunkPreferencesRepository repository_{*defaults_};

  // Replaces the whole dictionary without going through learn(), so a test can plant entries that
  // learn() would not write, such as chunk64X or an integer.
  void storeLearned(foundation::Dictionary entries) {
    defaults_->set(kChunkLearningDefaultsKey, foundation::Value(std::move(entries)));
  }
  // Reads the raw dictionary, including entries the repository ignores; nullopt means that none is
  // stored.
  std::optional<foundation::Dictionary> storedLearned() const { return defaults_->dictionary(kChunkLearningDefaultsKey); }
};

// Each option must survive the trip through its stored text, since that text is what the selection
// is read back from.
TEST(LiveChunkSelectionTest, StoredFormsAndOptions) {
  EXPECT_EQ(LiveChunkSelection::automatic().storedValue(), "automatic");
  EXPECT_EQ(LiveChunkSelection::manual(M::chunk8X).storedValue(), "manual:chunk8X");
  for (const auto& option : LiveChunkSelection::options())
    EXPECT_EQ(LiveChunkSelection::fromStoredValue(option.storedValue()), option) << option.storedValue();

  // Being constexpr, the list can be checked while compiling: eight options, automatic at index 0,
  // manual chunk64X at 1 and manual chunkNormal at 7.
  constexpr auto options = LiveChunkSelection::options();
  static_assert(options.size() == 8 && options[0].isAutomatic() && options[1] == LiveChunkSelection::manual(M::chunk64X) &&
                options[7] == LiveChunkSelection::manual(M::chunkNormal));
  EXPECT_NE(LiveChunkSelection::automatic(), LiveChunkSelection::manual(M::chunk64X));
}

// The parts are joined by colons and a negative generation keeps its sign. Changing this format
// would orphan the modes already stored under the old keys.
TEST(LiveChunkLearningContextTest, StorageKeyJoinsVersionProfileGenerationAndRate) {
  EXPECT_EQ(kMedium.storageKey(), "v1:medium:1:44100");
  EXPECT_EQ((LiveChunkLearningContext{"karaoke", -2, 48000}.storageKey()), "v1:karaoke:-2:48000");
}

// Codes 1 to 3 map to a reason; 0 and 4, the values just outside that range, give none.
TEST(LiveChunkAdaptationReasonTest, CoreReasonsMapInOrder) {
  EXPECT_EQ(chunkAdaptationReason(0), std::nullopt);
  EXPECT_EQ(chunkAdaptationReason(1), LiveChunkAdaptationReason::performance);
  EXPECT_EQ(chunkAdaptationReason(2), LiveChunkAdaptationReason::inferenceErrors);
  EXPECT_EQ(chunkAdaptationReason(3), LiveChunkAdaptationReason::missingOutput);
  EXPECT_EQ(chunkAdaptationReason(4), std::nullopt);
}

TEST_F(ChunkPreferencesTest, SelectionReadsLeniently) {
  EXPECT_EQ(repository_.selection(), LiveChunkSelection::automatic());  // nothing stored
  // Only the exact text "manual:" plus a mode name selects a mode. A wrong letter case, a space, a
  // missing prefix or a value that is not a string falls back to automatic.
  const std::pair<foundation::Value, LiveChunkSelection> rows[] = {
      {foundation::Value("manual:chunk8X"), LiveChunkSelection::manual(M::chunk8X)},
      {foundation::Value("manual:chunkNormal"), LiveChunkSelection::manual(M::chunkNormal)},
      {foundation::Value("manual:chunk8x"), LiveChunkSelection::automatic()},
      {foundation::Value("manual:"), LiveChunkSelection::automatic()},
      {foundation::Value("manual: chunk8X"), LiveChunkSelection::automatic()},
      {foundation::Value("chunk8X"), LiveChunkSelection::automatic()},
      {foundation::Value("automatic"), LiveChunkSelection::automatic()},
      {foundation::Value("Manual:chunk8X"), LiveChunkSelection::automatic()},
      {foundation::Value(std::int64_t{3}), LiveChunkSelection::automatic()},
  };
  for (const auto& [stored, expected] : rows) {
    defaults_->set(kChunkSelectionDefaultsKey, stored);
    EXPECT_EQ(repository_.selection(), expected) << expected.storedValue();
  }
  repository_.setSelection(LiveChunkSelection::manual(M::chunk2X));
  EXPECT_EQ(defaults_->string(kChunkSelectionDefaultsKey), "manual:chunk2X");
}

// The expected values list, in order, the selection, the mode to start with, where that mode came
// from, the learned mode and the learning revision.
TEST_F(ChunkPreferencesTest, ResolvePicksManualThenLearnedThenChunk32X) {
  EXPECT_EQ(repository_.resolve(kMedium),
            (LiveChunkStartResolution{LiveChunkSelection::automatic(), M::chunk32X, LiveChunkStartSource::default_,
                                      std::nullopt, 0}));

  storeLearned({{kMedium.storageKey(), foundation::Value("chunk16X")}});
  defaults_->set(kChunkLearningRevisionDefaultsKey, std::int64_t{3});
  EXPECT_EQ(repository_.resolve(kMedium),
            (LiveChunkStartResolution{LiveChunkSelection::automatic(), M::chunk16X, LiveChunkStartSource::learned,
                                      M::chunk16X, 3}));
  // Another profile has another key.
  EXPECT_EQ(repository_.resolve(kKaraoke),
            (LiveChunkStartResolution{LiveChunkSelection::automatic(), M::chunk32X, LiveChunkStartSource::default_,
                                      std::nullopt, 3}));

  // The manual chunk4X decides the start, but the learned chunk2X is still reported beside it, so
  // choosing by hand does not erase what was learned.
  storeLearned({{kMedium.storageKey(), foundation::Value("chunk2X")}});
  repository_.setSelection(LiveChunkSelection::manual(M::chunk4X));
  EXPECT_EQ(repository_.resolve(kMedium),
            (LiveChunkStartResolution{LiveChunkSelection::manual(M::chunk4X), M::chunk4X, LiveChunkStartSource::manual,
                                      M::chunk2X, 3}));
}

// Later means further along from chunk64X through chunk32X, 16X, 8X, 4X and 2X to chunkNormal.
// With nothing learned the comparison is against chunk32X, so chunk16X is stored and chunk32X is
// not. With chunk4X learned, chunk8X is earlier and chunk4X stays. A learned chunk64X is itself
// the bar, so chunk32X replaces it.
TEST_F(ChunkPreferencesTest, LearnStoresOnlyAModeStrictlyLaterThanTheLearnedOneOrChunk32X) {
  const struct {
    std::optional<M> learned;
    M current;
    std::optional<M> expected;
  } rows[] = {
      {std::nullopt, M::chunk16X, M::chunk16X},      {std::nullopt, M::chunk32X, std::nullopt},
      {std::nullopt, M::chunk64X, std::nullopt},     {M::chunk4X, M::chunk8X, M::chunk4X},
      {M::chunk4X, M::chunk4X, M::chunk4X},          {M::chunk2X, M::chunkNormal, M::chunkNormal},
      {M::chunk64X, M::chunk32X, M::chunk32X},  // a learned mode before the floor still moves on
  };
  for (const auto& row : rows) {
    // Clears the previous row's result; otherwise the chunk16X learned in the first row would
    // still be there in the second, which expects nothing.
    defaults_->remove(kChunkLearningDefaultsKey);
    if (row.learned) storeLearned({{kMedium.storageKey(), foundation::Value(std::string(rawValue(*row.learned)))}});
    // Revision 0 is the current one here, because this test stores no revision and an absent one
    // reads as 0.
    repository_.learn(row.current, kMedium, 0);
    EXPECT_EQ(repository_.resolve(kMedium).learnedMode, row.expected)
        << (row.learned ? rawValue(*row.learned) : "none") << " then " << rawValue(row.current);
  }
}

TEST_F(ChunkPreferencesTest, LearningAfterAResetOfTheSessionsRevisionDoesNothing) {
  defaults_->set(kChunkLearningRevisionDefaultsKey, std::int64_t{3});
  const auto started = repository_.resolve(kMedium);
  ASSERT_EQ(started.learningRevision, 3);
  repository_.resetLearning();
  EXPECT_EQ(defaults_->integer(kChunkLearningRevisionDefaultsKey), 4);
  // Carries revision 3 while the store now holds 4, so the learn is refused even though chunk2X is
  // later than the chunk32X floor.
  repository_.learn(M::chunk2X, kMedium, started.learningRevision);
  EXPECT_FALSE(repository_.hasLearning());
  // A session started after the reset learns.
  repository_.learn(M::chunk2X, kMedium, repository_.resolve(kMedium).learningRevision);
  EXPECT_EQ(repository_.resolve(kMedium).learnedMode, M::chunk2X);
}

TEST_F(ChunkPreferencesTest, ResetRemovesTheDictionaryAndRaisesTheRevision) {
  // The last row pins the overflow: raising the largest 64-bit value wraps to the smallest, so the
  // revision still differs from the one before the reset.
  const std::pair<std::optional<foundation::Value>, std::int64_t> rows[] = {
      {std::nullopt, 1},
      {foundation::Value(std::int64_t{0}), 1},
      {foundation::Value(std::int64_t{7}), 8},
      {foundation::Value("7"), 1},  // not an integer: counts as 0
      {foundation::Value(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [stored, expected] : rows) {
    if (stored) defaults_->set(kChunkLearningRevisionDefaultsKey, *stored);
    else defaults_->remove(kChunkLearningRevisionDefaultsKey);
    storeLearned({{kMedium.storageKey(), foundation::Value("chunk2X")}});
    // Proves there was something to remove, so the false after the reset is the reset's doing.
    ASSERT_TRUE(repository_.hasLearning());
    repository_.resetLearning();
    EXPECT_EQ(storedLearned(), std::nullopt);
    EXPECT_FALSE(repository_.hasLearning());
    EXPECT_EQ(defaults_->integer(kChunkLearningRevisionDefaultsKey), expected);
  }
}

TEST_F(ChunkPreferencesTest, EntriesThatNameNoModeAreIgnoredAndPrunedOnTheNextSave) {
  // Two kinds of unusable entry, a text that names no mode and a value that is not text, next to
  // one valid entry.
  storeLearned({{"v1:karaoke:1:44100", foundation::Value("chunk128X")},
                {"v1:other:1:44100", foundation::Value(std::int64_t{4})},
                {kMedium.storageKey(), foundation::Value("chunk8X")}});
  EXPECT_TRUE(repository_.hasLearning());
  EXPECT_EQ(repository_.resolve(kKaraoke).learnedMode, std::nullopt);
  EXPECT_EQ(repository_.resolve(kMedium).learnedMode, M::chunk8X);

  // chunk4X is later than the learned chunk8X, so this learn really writes. The write keeps only
  // entries that name a mode, which leaves the medium key alone in the dictionary.
  repository_.learn(M::chunk4X, kMedium, 0);
  const auto stored = storedLearned();
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, ElementsAre(Pair(kMedium.storageKey(), foundation::Value("chunk4X"))));

  // A dictionary that is present but has no usable entry counts as no learning.
  storeLearned({{"v1:karaoke:1:44100", foundation::Value("bogus")}});
  EXPECT_FALSE(repository_.hasLearning());
}

}  // namespace
}  // namespace marlo
