/*
 * Checks the mixer's gains, the identifiers of its controls, and which controls are shown. Gains
 * live per stem next to a mute flag, and the effective gains are worked out from both. Visibility
 * is saved as two lists, the visible ids and the ids known at the time of saving, so that loading
 * can tell a control the user hid from one that did not exist yet. The repository test follows
 * that pair of lists through the defaults store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Models/LiveMixerState.h"
#include "Models/MixerControlVisibility.h"
#include "foundation/user_defaults.h"

namespace marlo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using Ids = std::optional<std::vector<std::string>>;

TEST(LiveMixerStateTest, InitFillsAllFiveStemsAndEffectiveGainsApplyStemMutesOnly) {
  const LiveMixerState empty;
  EXPECT_EQ(empty.master, (MixerChannelState{1.0f, false}));
  EXPECT_EQ(empty.stems.size(), 5u);

  // Only two stems are given; the other three are filled in at 1.0, so a caller may pass just the
  // stems it has.
  LiveMixerState karaoke({{LiveStem::vocals, 0.0f}, {LiveStem::instrumental, 1.0f}});
  EXPECT_THAT(karaoke.stemGains(), ElementsAre(Pair(LiveStem::vocals, 0.0f), Pair(LiveStem::drums, 1.0f),
                                               Pair(LiveStem::bass, 1.0f), Pair(LiveStem::instrumental, 1.0f),
                                               Pair(LiveStem::other, 1.0f)));

  // Sets up three cases at once: a muted stem with its own gain, a stem with no entry, and a muted
  // master at 0.3 that must leave the stem gains alone.
  LiveMixerState mixer;
  mixer.stems[LiveStem::drums] = {0.8f, true};
  mixer.stems.erase(LiveStem::other);  // a missing entry counts as 1.0, not muted
  mixer.master = {0.3f, true};         // the master is not applied here
  EXPECT_THAT(mixer.stemGains(), ElementsAre(Pair(LiveStem::vocals, 1.0f), Pair(LiveStem::drums, 0.8f),
                                             Pair(LiveStem::bass, 1.0f), Pair(LiveStem::instrumental, 1.0f),
                                             Pair(LiveStem::other, 1.0f)));
  // Only drums differs from the plain gains: its mute turns 0.8 into 0. The other stems stay at
  // 1.0 in spite of the muted master.
  EXPECT_THAT(mixer.effectiveStemGains(), ElementsAre(Pair(LiveStem::vocals, 1.0f), Pair(LiveStem::drums, 0.0f),
                                                      Pair(LiveStem::bass, 1.0f), Pair(LiveStem::instrumental, 1.0f),
                                                      Pair(LiveStem::other, 1.0f)));
  // Muting does not overwrite the stored gain, so unmuting brings back 0.8.
  mixer.stems[LiveStem::drums].isMuted = false;
  EXPECT_EQ(mixer.effectiveStemGains().at(LiveStem::drums), 0.8f);
}

TEST(MixerControlTest, IdsOrderAndControlsPerSeparationType) {
  std::vector<std::string> ids;
  // Ids are what gets stored, so each must lead back to the same control. The lookup is
  // case-sensitive, as "Master" and "VOCALS" show below.
  for (const auto& c : MixerControl::allCases()) {
    ids.emplace_back(c.id());
    EXPECT_EQ(MixerControl::fromID(c.id()), c);
  }
  EXPECT_THAT(ids, ElementsAre("master", "vocals", "drums", "bass", "instrumental", "other"));
  EXPECT_EQ(MixerControl::fromID("Master"), std::nullopt);
  EXPECT_EQ(MixerControl::fromID("VOCALS"), std::nullopt);

  // Both types start with the master. Karaoke shows instrumental in place of drums, bass and
  // other, and four stems leaves instrumental out.
  EXPECT_THAT(MixerControl::controls(LiveSeparationType::karaoke),
              ElementsAre(MixerControl::master(), MixerControl::stem(LiveStem::vocals),
                          MixerControl::stem(LiveStem::instrumental)));
  EXPECT_THAT(MixerControl::controls(LiveSeparationType::fourStems),
              ElementsAre(MixerControl::master(), MixerControl::stem(LiveStem::vocals), MixerControl::stem(LiveStem::drums),
                          MixerControl::stem(LiveStem::bass), MixerControl::stem(LiveStem::other)));
}

TEST(MixerControlVisibilityTest, ControlsUnknownAtTheLastSaveBecomeVisible) {
  const std::vector<std::string> all{"master", "vocals", "drums", "bass", "instrumental", "other"};
  // The result is the stored ids that are valid plus the controls missing from the known list. In
  // the last row "MASTER" matches no id, so master counts as unknown and joins the stored bass. If
  // visible ids are stored without a known list, only instrumental counts as unknown: the third
  // row gains it but not drums, bass or other. If no visible ids are stored, everything is shown.
  const struct {
    const char* name;
    Ids stored;
    Ids known;
    std::vector<std::string> visible;
  } rows[] = {
      {"nothing stored", std::nullopt, std::nullopt, all},
      {"nothing stored, known ignored", std::nullopt, Ids{{"master"}}, all},
      {"stored before instrumental existed", Ids{{"master", "vocals"}}, std::nullopt, {"master", "vocals", "instrumental"}},
      {"everything known, nothing visible", Ids{std::vector<std::string>{}}, all, {}},
      {"hidden instrumental sticks once known", Ids{{"master", "vocals"}}, all, {"master", "vocals"}},
      {"unknown and differently cased ids dropped", Ids{{"Vocals", "guitar", "drums", "drums"}}, all, {"drums"}},
      {"unknown known ids dropped", Ids{{"bass"}}, Ids{{"MASTER", "vocals", "drums", "bass", "instrumental", "other"}},
       {"master", "bass"}},
  };
  for (const auto& row : rows)
    EXPECT_THAT(MixerControlVisibility::fromStoredValues(row.stored, row.known).storedValues(),
                ElementsAreArray(row.visible))
        << row.name;
}

TEST(MixerControlVisibilityRepositoryTest, SavesInAllCasesOrderWithTheFullKnownList) {
  const auto defaults = foundation::UserDefaults::inMemory();
  const MixerControlVisibilityRepository repository(*defaults);
  EXPECT_EQ(repository.load(), MixerControlVisibility::all());

  // Writes the visible list alone, with no known list beside it, so loading adds instrumental.
  defaults->set(kVisibleMixerControlsDefaultsKey, foundation::Value(std::vector<std::string>{"master", "vocals"}));
  auto visibility = repository.load();
  EXPECT_THAT(visibility.storedValues(), ElementsAre("master", "vocals", "instrumental"));

  visibility.visibleControls.erase(MixerControl::stem(LiveStem::instrumental));
  // Saving writes both lists. The known one names all six controls, and that is what keeps
  // instrumental hidden on the next load.
  repository.save(visibility);
  EXPECT_THAT(*defaults->stringArray(kVisibleMixerControlsDefaultsKey), ElementsAre("master", "vocals"));
  EXPECT_THAT(*defaults->stringArray(kKnownMixerControlsDefaultsKey),
              ElementsAre("master", "vocals", "drums", "bass", "instrumental", "other"));
  EXPECT_EQ(repository.load(), visibility);  // the hidden instrumental sticks

  // The saved order must follow allCases, not the order of insertion, so master still comes first.
  MixerControlVisibility added;  // inserted in reverse order
  added.visibleControls.insert(MixerControl::stem(LiveStem::vocals));
  added.visibleControls.insert(MixerControl::master());
  repository.save(added);
  EXPECT_THAT(*defaults->stringArray(kVisibleMixerControlsDefaultsKey), ElementsAre("master", "vocals"));

  // The known list from the earlier saves is still stored here, but without a readable visible
  // list it has no effect and all controls are shown.
  defaults->set(kVisibleMixerControlsDefaultsKey, foundation::Value("master"));  // not a list: absent
  EXPECT_EQ(repository.load(), MixerControlVisibility::all());
}

}  // namespace
}  // namespace marlo
