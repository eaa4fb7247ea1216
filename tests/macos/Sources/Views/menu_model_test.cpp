// The popover's and the rows' render models: pure tables over the store's values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Views/LiveMenuModel.h"
#include "app_strings.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

namespace marlo {
namespace {

using appkit::ColorRole;
using A = LiveOperationalRecoveryAction;

// Keeps the model's order, so comparing the result checks the sequence of the rows as well as
// which ones are present.
std::vector<std::string> rowIDs(const LiveMenuModel& m) {
  std::vector<std::string> out;
  for (const auto& row : m.rows) out.emplace_back(row.control.id());
  return out;
}

TEST(MenuModel, NoticeFollowsTheFailureCode) {
  // An empty code stands for no failure and expects no notice. The buttons are compared as a
  // vector, so their order counts: for a permission failure the settings button comes before the
  // retry.
  struct Case {
    std::optional<LiveFailureCode> code;
    std::vector<std::pair<A, std::string>> buttons;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {LiveFailureCode::permission, {{A::openSystemAudioSettings, "Open System Settings"}, {A::retry, "Try Again"}}},
      {LiveFailureCode::audioRoute, {{A::openSoundSettings, "Open Sound Settings"}}},
      {LiveFailureCode::audioRestoration, {{A::openSoundSettings, "Open Sound Settings"}}},
      {LiveFailureCode::model, {{A::downloadLatestVersion, "Download Latest Version"}}},
      {LiveFailureCode::performanceIncompatible, {{A::retry, "Try Again"}}},
      {LiveFailureCode::inference, {{A::retry, "Try Again"}}},
      {LiveFailureCode::unknown, {{A::retry, "Try Again"}}},
  };
  const LiveStrings strings = appStrings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code ? std::string(rawValue(*c.code)) : "none");
    LiveMenuInputs in;
    in.snapshot.failureCode = c.code;
    // The state is derived from the snapshot so that the header turns red along with the notice.
    // The notice itself is chosen by the failure code.
    in.operationalState = LiveOperationalState::of(in.snapshot);
    const LiveMenuModel m = makeLiveMenuModel(in, strings);
    // An assertion and not an expectation, because the lines below dereference the notice. The
    // case without a code ends here, as it has no text, buttons or red status to check.
    ASSERT_EQ(m.notice.has_value(), c.code.has_value());
    if (!c.code) continue;
    // Compared with the string table and not with a literal, so rewording a failure message does
    // not break this test, while showing the message of another code does.
    EXPECT_EQ(m.notice->text, strings.failure(*c.code));
    EXPECT_EQ(m.notice->buttons, c.buttons);
    EXPECT_EQ(m.statusColor, ColorRole::red);
    EXPECT_EQ(m.statusText, "Needs attention");
  }
}

TEST(MenuModel, HeaderColourTextAndSwitch) {
  // Colour and text both come from the operational state. The two live activities share green and
  // differ only in their text, and a failed state is red even though these inputs carry no failure
  // code.
  struct Case {
    LiveOperationalState state;
    ColorRole color;
    const char* text;
  };
  const std::vector<Case> cases = {
      {LiveOperationalState::off(), ColorRole::secondary, "Off"},
      {LiveOperationalState::starting(), ColorRole::yellow, "Starting\u2026"},
      {LiveOperationalState::live(LiveActivity::waitingForAudio), ColorRole::green, "Waiting for audio\u2026"},
      {LiveOperationalState::live(LiveActivity::rendering), ColorRole::green, "Live"},
      {LiveOperationalState::recovering(), ColorRole::yellow, "Recovering\u2026"},
      {LiveOperationalState::stopping(), ColorRole::yellow, "Stopping\u2026"},
      {LiveOperationalState::failed(), ColorRole::red, "Needs attention"},
  };
  for (const Case& c : cases) {
    LiveMenuInputs in;
    in.operationalState = c.state;
    // The switch does not follow the operational state: it is on even in the Off case, because
    // isEnabled says so. Whether it can be clicked comes from canToggleLive, set to false here so
    // that the two answers differ and cannot be mixed up.
    in.isEnabled = true;
    in.canToggleLive = false;
    const LiveMenuModel m = makeLiveMenuModel(in, appStrings());
    EXPECT_EQ(m.statusColor, c.color) << c.text;
    EXPECT_EQ(m.statusText, c.text);
    EXPECT_EQ(m.title, "Marlo Live");
    EXPECT_EQ(m.headerSymbol, "waveform.circle.fill");
    EXPECT_EQ(m.liveSwitchLabel, "Live");
    EXPECT_TRUE(m.liveSwitchOn);
    EXPECT_FALSE(m.liveSwitchEnabled);
  }
}

TEST(MenuModel, PickerIsDisabledWhileLiveIsRequestedOrRunning) {
  // The picker is open only when Live is not requested and the engine is off or failed. Either
  // half can close it: a request over a failed state does, and so does a running engine without a
  // request.
  struct Case {
    bool requested;
    LiveOperationalState state;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {false, LiveOperationalState::off(), true},
      {true, LiveOperationalState::off(), false},  // requested, the engine still reports off
      {false, LiveOperationalState::failed(), true},
      {true, LiveOperationalState::failed(), false},
      {false, LiveOperationalState::starting(), false},
      {false, LiveOperationalState::live(LiveActivity::rendering), false},
      {false, LiveOperationalState::recovering(), false},
      {false, LiveOperationalState::stopping(), false},
  };
  for (const Case& c : cases) {
    LiveMenuInputs in;
    in.desiredState.enabled = c.requested;
    in.operationalState = c.state;
    const LiveMenuModel m = makeLiveMenuModel(in, appStrings());
    // The message prints the request and the numeric kind of the state, which together identify
    // the failing row of the table.
    EXPECT_EQ(m.separationPickerEnabled, c.enabled) << c.requested << " " << static_cast<int>(c.state.kind());
    // The help text changes with the same condition: it describes the choices while the picker is
    // open and gives the reason to wait while it is closed.
    EXPECT_EQ(m.separationPickerHelp, c.enabled ? "Four stems gives vocals, drums, bass and other; karaoke gives vocals and instrumental."
                                                : "Wait until Live has started to change the separation.");
  }
  const LiveMenuModel m = makeLiveMenuModel(LiveMenuInputs{}, appStrings());
  // The options and the heading do not depend on the cases above, so they are checked once on
  // default inputs. Four stems comes first.
  EXPECT_THAT(m.separationOptions, ElementsAre(Pair(LiveSeparationType::fourStems, "4 Stems"),
                                               Pair(LiveSeparationType::karaoke, "Karaoke")));
  EXPECT_EQ(m.separationHeading, "Separation");
}

TEST(MenuModel, RowsFollowTheTypeAndTheVisibleControls) {
  // A row appears when its control is visible and its stem belongs to the separation type. In the
  // third case the instrumental is visible, but four stems has no such stem, so only master and
  // bass remain.
  struct Case {
    const char* name;
    LiveSeparationType type;
    std::set<MixerControl> visible;
    std::vector<std::string> rows;
  };
  // Holds the controls of both types at once, which is why the same set yields five rows for four
  // stems and three for karaoke.
  const auto all = MixerControlVisibility::all().visibleControls;
  const std::vector<Case> cases = {
      {"four stems", LiveSeparationType::fourStems, all, {"master", "vocals", "drums", "bass", "other"}},
      {"karaoke", LiveSeparationType::karaoke, all, {"master", "vocals", "instrumental"}},
      {"some hidden", LiveSeparationType::fourStems, {MixerControl::master(), MixerControl::stem(LiveStem::bass), MixerControl::stem(LiveStem::instrumental)}, {"master", "bass"}},
      {"karaoke, master hidden", LiveSeparationType::karaoke, {MixerControl::stem(LiveStem::instrumental)}, {"instrumental"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveMenuInputs in;
    in.separationType = c.type;
    in.mixerControlVisibility.visibleControls = c.visible;
    // A separate input that the test keeps in step with the set by hand. It is true here because
    // each case leaves at least one control visible, and false below along with the empty set.
    in.hasVisibleMixerControls = true;
    const LiveMenuModel m = makeLiveMenuModel(in, appStrings());
    EXPECT_TRUE(m.showsMixerRows);
    EXPECT_EQ(m.mixerHeading, "Mixer");
    EXPECT_EQ(rowIDs(m), c.rows);
  }
  // With no visible control the mixer goes as a whole, heading included, while the separation
  // options remain.
  LiveMenuInputs hidden;
  hidden.mixerControlVisibility.visibleControls = {};
  hidden.hasVisibleMixerControls = false;
  const LiveMenuModel m = makeLiveMenuModel(hidden, appStrings());
  EXPECT_FALSE(m.showsMixerRows);
  EXPECT_TRUE(m.mixerHeading.empty());
  EXPECT_TRUE(m.rows.empty());
  EXPECT_FALSE(m.separationOptions.empty()) << "the picker stays";
}

TEST(MenuModel, RowValuesComeFromTheMixerStateAndAMissingStemIsUnmutedAtOne) {
  LiveMenuInputs in;
  // Muted with a gain of 0.5: the row must report both, as a mute does not overwrite the gain. 0.5
  // is exact as a float, so the strict comparison with a double holds; a value such as 0.8f would
  // not equal 0.8.
  in.mixerState.master = {0.5f, true};
  // Removes the entries altogether, so vocals has none to read and must fall back to unmuted at
  // gain 1, shown as 100%.
  in.mixerState.stems.clear();
  in.mixerState.stems[LiveStem::drums] = {0.25f, false};
  const LiveMenuModel m = makeLiveMenuModel(in, appStrings());
  // Guards the indexing below. The order is master, vocals, drums, bass, other, so index 1 is the
  // stem without an entry and index 2 is the drums at 0.25.
  ASSERT_EQ(m.rows.size(), 5u);
  EXPECT_TRUE(m.rows[0].isMuted);
  EXPECT_DOUBLE_EQ(m.rows[0].gain, 0.5);
  EXPECT_FALSE(m.rows[1].isMuted);  // vocals, no entry
  EXPECT_DOUBLE_EQ(m.rows[1].gain, 1.0);
  EXPECT_EQ(m.rows[1].valueText, "100%");
  EXPECT_EQ(m.rows[2].valueText, "25%");
}

TEST(MenuModel, KeyShiftRowNeedsTheDeveloperSectionAndAProvider) {
  // Covers all four combinations. The developer section follows its flag alone, while the key
  // shift needs the flag and a provider together.
  struct Case {
    bool developer, provider, keyShift;
  };
  for (const Case c : {Case{false, false, false}, Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
    LiveMenuInputs in;
    in.isDeveloperSectionVisible = c.developer;
    in.isPitchShiftAvailable = c.provider;
    // Deliberately out of range: the model has to bring the 9 down to 6 when it builds the row.
    in.desiredState.pitchShiftSemitones = 9;
    const LiveMenuModel m = makeLiveMenuModel(in, appStrings());
    EXPECT_EQ(m.keyShift.has_value(), c.keyShift) << c.developer << c.provider;
    EXPECT_EQ(m.developer.has_value(), c.developer);
    if (m.keyShift) {
      EXPECT_EQ(m.keyShift->semitones, 6);
    }
    if (m.developer) {
      EXPECT_EQ(m.developer->heading, "Developer");
      // Stops the test before rows[0] is read from a list that might be empty. A row added to the
      // section has to raise this count.
      ASSERT_EQ(m.developer->rows.size(), 9u);
      EXPECT_THAT(m.developer->rows[0], Pair("Model", "Medium (medium)"));
    }
  }
}

TEST(RowModel, MutedAndUnmutedLooks) {
  const LiveStrings strings = appStrings();
  // The mute outranks the control's own look: vocals loses its microphone for the crossed-out
  // speaker, and the percentage gives way to the muted text. The gain stays at 0.8, so the slider
  // keeps its place.
  const LiveGainRowModel muted = makeLiveGainRowModel(MixerControl::stem(LiveStem::vocals), true, 0.8, strings);
  EXPECT_EQ(muted.symbolName, "speaker.slash.fill");
  EXPECT_EQ(muted.symbolColor, ColorRole::tertiary);
  EXPECT_EQ(muted.sliderTint, ColorRole::secondary);
  EXPECT_DOUBLE_EQ(muted.sliderTintOpacity, 0.45);
  EXPECT_DOUBLE_EQ(muted.sliderOpacity, 0.65);
  EXPECT_EQ(muted.valueText, "Muted");
  EXPECT_EQ(muted.muteHelp, "Unmute Vocals");
  EXPECT_EQ(muted.valueHelp, "Unmute Vocals");
  EXPECT_DOUBLE_EQ(muted.gain, 0.8);

  // A gain of 0 without a mute keeps the normal symbol, tint and full opacity. The two must stay
  // apart, since the button offers to mute here and to unmute above.
  const LiveGainRowModel silent = makeLiveGainRowModel(MixerControl::master(), false, 0.0, strings);
  EXPECT_EQ(silent.symbolName, "speaker.wave.2.fill");
  EXPECT_EQ(silent.symbolColor, ColorRole::secondary);
  EXPECT_EQ(silent.sliderTint, ColorRole::accent);
  EXPECT_DOUBLE_EQ(silent.sliderOpacity, 1.0);
  EXPECT_EQ(silent.valueText, "0%") << "gain 0 is a percentage, not the muted text";
  EXPECT_EQ(silent.muteHelp, "Mute Master");
  // The value has a help text only while muted, when it offers to unmute. A plain percentage has
  // none.
  EXPECT_TRUE(silent.valueHelp.empty());
  EXPECT_TRUE(silent.nameIsMedium);
  EXPECT_FALSE(muted.nameIsMedium);
}

TEST(RowModel, SymbolsAndNamesPerControl) {
  struct Case {
    MixerControl control;
    const char* symbol;
    const char* help;
  };
  // All cases are unmuted, because a mute would replace the symbol of each control by the same
  // crossed-out speaker.
  const std::vector<Case> cases = {
      {MixerControl::master(), "speaker.wave.2.fill", "Mute Master"},
      {MixerControl::stem(LiveStem::vocals), "music.microphone", "Mute Vocals"},
      {MixerControl::stem(LiveStem::drums), "metronome", "Mute Drums"},
      {MixerControl::stem(LiveStem::bass), "waveform.path", "Mute Bass"},
      {MixerControl::stem(LiveStem::instrumental), "music.note", "Mute Instrumental"},
      {MixerControl::stem(LiveStem::other), "music.note.list", "Mute Other"},
  };
  for (const Case& c : cases) {
    // English interface with French number formatting. The help texts stay English while the
    // percentage takes the French no-break space before the sign, so the language and the locale
    // must be passed on separately.
    const LiveGainRowModel m = makeLiveGainRowModel(c.control, false, 1.0, appStrings(LiveInterfaceLanguage::en, "fr_FR"));
    EXPECT_EQ(m.symbolName, c.symbol);
    EXPECT_EQ(m.muteHelp, c.help);
    EXPECT_EQ(m.valueText, "100\u00A0%") << "the percentage follows the formatting locale";
  }
}

TEST(RowModel, KeyShiftClampsAndSigns) {
  struct Case {
    // The shift comes in unclamped, and both the text and the two button states are taken from the
    // clamped value. So 9 is shown as 6 with no step up left, and -40 as -6 with no step down
    // left.
    std::int64_t in, shown;
    const char* text;
    bool down, up;
  };
  const std::vector<Case> cases = {
      {0, 0, "Original", true, true},  {3, 3, "+3 st", true, true},   {-2, -2, "-2 st", true, true},
      {6, 6, "+6 st", true, false},    {9, 6, "+6 st", true, false}, {-6, -6, "-6 st", false, true},
      {-40, -6, "-6 st", false, true},
  };
  for (const Case& c : cases) {
    const LiveKeyShiftRowModel m = makeLiveKeyShiftRowModel(c.in, appStrings());
    EXPECT_EQ(m.semitones, c.shown) << c.in;
    // Zero reads as a word and not as a number, and positive shifts carry an explicit plus sign.
    EXPECT_EQ(m.valueText, c.text);
    EXPECT_EQ(m.canDecrement, c.down);
    EXPECT_EQ(m.canIncrement, c.up);
    EXPECT_EQ(m.label, "Key");
    EXPECT_EQ(m.symbolName, "music.note");
  }
}

}  // namespace
}  // namespace marlo
