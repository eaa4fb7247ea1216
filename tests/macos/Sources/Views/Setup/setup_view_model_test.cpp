// The setup window's row and privacy models for every state, and the placement of a new window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../KeyStrings.h"
#include "Views/Setup/LiveSetupViewModel.h"
#include "Views/Setup/LiveSetupWindowPlacement.h"

namespace marlo {
namespace {

using Accessory = LiveSetupAccessoryKind;
using Row = LiveSetupRequirementState;
using Audio = LiveSetupSystemAudioState;

// Walks the four states of the audio step and checks the whole row for each. Only "completed"
// changes the icon, the tint and the spoken value; a denial still counts as the current step, so
// the user can act on it.
TEST(SetupViewModel, SystemAudioRowPerState) {
  const struct {
    Audio audio;
    Row state;
    // The fields are the kind, the text, the primary button's title and the secondary button's
    // title. For a denial "check again" is therefore the primary button and "open system settings"
    // the secondary one.
    LiveSetupAccessoryModel accessory;
    const char* icon;
    LiveSetupTint tint;
  } cases[] = {
      {Audio::ready, Row::current, {Accessory::enableButton, "", "<setup.system_audio.enable>", ""}, "waveform.badge.mic",
       LiveSetupTint::secondary},
      {Audio::requesting, Row::current, {Accessory::working, "<setup.system_audio.enabling>", "", ""},
       "waveform.badge.mic", LiveSetupTint::secondary},
      {Audio::completed, Row::completed, {Accessory::completedLabel, "<setup.system_audio.complete>", "", ""},
       "checkmark.circle.fill", LiveSetupTint::green},
      {Audio::denied, Row::current,
       {Accessory::denied, "<setup.system_audio.denied>", "<action.check_again>", "<action.open_system_settings>"},
       "waveform.badge.mic", LiveSetupTint::secondary},
  };
  for (const auto& c : cases) {
    // The braces set only the first field, the audio state, and leave the rest of the view state
    // at its defaults.
    const auto row = makeLiveSetupViewModel({c.audio}, keyStrings()).systemAudio;
    // A scoped enum cannot be streamed into a failure message, so its number is printed instead.
    const int audio = static_cast<int>(c.audio);
    EXPECT_EQ(row.state, c.state) << audio;
    EXPECT_EQ(row.accessory, c.accessory) << audio;
    EXPECT_EQ(row.icon, (LiveSetupIconModel{false, c.icon, c.tint})) << audio;
    // The audio row is never dimmed in these states, unlike the locked ready row in the next test.
    EXPECT_EQ(row.opacity, 1.0) << audio;
    EXPECT_EQ(row.accessibilityValue, c.state == Row::completed ? "<setup.state.completed>" : "<setup.state.current>");
    EXPECT_EQ(row.title, "<setup.system_audio.title>");
    EXPECT_EQ(row.description, "<setup.system_audio.description>");
  }
}

TEST(SetupViewModel, ReadyRowFirstMatchWins) {
  // The rules are tried in order: a failure first, then permission to open, and otherwise the row
  // is locked. The first case sets both flags, so it would show the open button if the order were
  // swapped.
  const struct {
    const char* name;
    bool didFail;
    bool canOpen;
    Row state;
    LiveSetupAccessoryModel accessory;
    double opacity;
    const char* spoken;
  } cases[] = {
      {"failed beats open", true, true, Row::current,
       {Accessory::failed, "<setup.ready.presentation_failed>", "<action.try_again>", ""}, 1.0, "<setup.state.current>"},
      {"failed", true, false, Row::current,
       {Accessory::failed, "<setup.ready.presentation_failed>", "<action.try_again>", ""}, 1.0, "<setup.state.current>"},
      {"open", false, true, Row::current, {Accessory::openButton, "", "<setup.ready.open>", ""}, 1.0,
       "<setup.state.current>"},
      {"locked", false, false, Row::locked, {Accessory::nextLabel, "<setup.state.next>", "", ""}, 0.55,
       "<setup.state.next>"},
  };
  for (const auto& c : cases) {
    LiveSetupViewState s;
    // The audio step is completed in every case, also in the locked one, so the lock has to come
    // from canOpenMarloLive and not from the audio state.
    s.systemAudioState = Audio::completed;
    s.didFailToOpenMarloLive = c.didFail;
    s.canOpenMarloLive = c.canOpen;
    const auto row = makeLiveSetupViewModel(s, keyStrings()).ready;
    EXPECT_EQ(row.state, c.state) << c.name;
    EXPECT_EQ(row.accessory, c.accessory) << c.name;
    EXPECT_EQ(row.opacity, c.opacity) << c.name;
    EXPECT_EQ(row.accessibilityValue, c.spoken) << c.name;
    EXPECT_TRUE(row.icon.isStatusItemGlyph) << c.name;
  }
}

TEST(SetupViewModel, PrivacyShowsUnderConsentAndFollowsTheChoice) {
  // All four combinations are tried, so the switch must carry the stored choice even while the
  // section is hidden.
  for (const bool consent : {false, true}) {
    for (const bool allowed : {false, true}) {
      LiveSetupViewState s;
      s.showsAnalyticsConsent = consent;
      s.sharingAllowed = allowed;
      const auto m = makeLiveSetupViewModel(s, keyStrings());
      EXPECT_EQ(m.privacy.visible, consent);
      EXPECT_EQ(m.privacy.switchOn, allowed);
      EXPECT_EQ(m.privacy.switchTitle, "<settings.analytics_sharing>");
      EXPECT_EQ(m.privacy.description, "<setup.privacy.analytics_description>");
    }
  }
  EXPECT_EQ(makeLiveSetupViewModel({}, keyStrings()).title, "<setup.title>");
}

TEST(SetupWindowPlacement, CentresOnThePointersScreenAndKeepsTheTitleBarOnScreen) {
  // A primary screen with a top panel, and a second one to its right.
  const LiveScreenArea left{{0, 0, 1280, 800}, {0, 30, 1280, 770}, true};
  // Starts where the first screen ends, at x = 1280, and its visible frame is the whole screen.
  const LiveScreenArea right{{1280, 0, 1920, 1080}, {1280, 0, 1920, 1080}, false};
  // Smaller than the windows placed on it, or only just larger, to reach the clamping and the
  // rounding.
  const LiveScreenArea small{{0, 0, 800, 600}, {0, 0, 800, 600}, true};
  // Centring uses the visible frame. On the primary screen, 640 by 690 gives x = (1280 - 640) / 2
  // = 320 and y = 30 + (770 - 690) / 2 = 70. A height of 790 would give y = 20, under the panel,
  // so it is held at 30. On the small screen, 690 would give y = -45 and is held at 0, and a width
  // of 900 would give x = -50 and is held at 0 too. For 641 by 591 the halves 79.5 and 4.5 become
  // 79 and 4.
  const struct {
    const char* name;
    // Some cases list the primary screen second, so the fallback has to go by the flag and not by
    // the position. When no screen has the flag, the first in the list is used.
    std::vector<LiveScreenArea> screens;
    LivePoint pointer;
    int w, h;
    // Empty only when there is no screen to place the window on.
    std::optional<LivePoint> origin;
  } cases[] = {
      {"pointer on the second screen", {left, right}, {2000, 500}, 640, 690, LivePoint{1280 + 640, 195}},
      {"pointer on the primary", {right, left}, {10, 10}, 640, 690, LivePoint{320, 70}},
      {"pointer on no screen: the primary", {right, left}, {-500, -500}, 640, 690, LivePoint{320, 70}},
      {"no primary: the first", {right, {left.frame, left.available, false}}, {-5, 0}, 640, 690, LivePoint{1920, 195}},
      {"larger than the visible frame: the top on screen", {small}, {1, 1}, 640, 690, LivePoint{80, 0}},
      {"wider and taller", {small}, {1, 1}, 900, 700, LivePoint{0, 0}},
      {"odd difference rounds down", {small}, {1, 1}, 641, 591, LivePoint{79, 4}},
      {"below a top panel", {left}, {1, 1}, 640, 790, LivePoint{320, 30}},
      {"no screens", {}, {0, 0}, 640, 690, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto origin = liveCentredWindowOrigin(c.screens, c.pointer, c.w, c.h);
    // Stops before the comparison below could read an empty expected origin.
    ASSERT_EQ(origin.has_value(), c.origin.has_value()) << c.name;
    if (origin) {
      EXPECT_EQ(*origin, *c.origin) << c.name << ": got " << origin->x << "," << origin->y;
    }
  }
}

}  // namespace
}  // namespace marlo
