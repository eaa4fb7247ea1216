// The popover's wiring on the offscreen platform, over the preview store as a recording fake:
// each control makes its store calls, refreshes redraw once with the written values and leave a
// dragged slider alone, and hiding the developer section resets the key shift.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QTest>

#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "Views/LiveDeveloperSection.h"
#include "Views/LiveMenuPreviewStore.h"
#include "Views/LiveMenuView.h"
#include "Views/LiveMixerRows.h"
#include "app_strings.h"
#include "appkit/gain_slider.h"
#include "appkit/plain_button.h"
#include "appkit/stepper.h"
#include "appkit/switch_button.h"
#include "appkit/symbol_icons.h"
#include "appkit/text_fit.h"
#include "dispatch/manual_executor.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace marlo {
namespace {

using A = LiveOperationalRecoveryAction;

// Members are destroyed in reverse order, so view_, declared last, goes first, while the store,
// the flag's owner and the QApplication it was built with are still there. Moving it up would let
// a widget outlive them.
class LiveMenuViewTest : public ::testing::Test {
 protected:
  // Publishes the values and drains the queue before the view exists, so no refresh left over from
  // the setup reaches the test. A second call replaces view_, and references from an earlier call
  // then dangle.
  LiveMenuView& makeView(const LiveMenuInputs& values = {}) {
    store_.publish(values);
    executor_.runPending();
    LiveDeveloperFlag flag{&flagOwner_, foundation::Binding<bool>::field(flagOwner_, developerVisible_)};
    view_ = std::make_unique<LiveMenuView>(store_, flag, appStrings());
    return *view_;
  }
  // Goes through the flag's owner, so an existing view hears of the change, and then runs the
  // refresh. A test that needs several flag changes before one refresh calls publish itself.
  void setDeveloperVisible(bool visible) {
    flagOwner_.publish(developerVisible_, visible);
    executor_.runPending();
  }

  // QApplication keeps using argc and argv for as long as it lives, so these are fields declared
  // ahead of app_ and not locals of a constructor. The array ends with a null pointer, as main's
  // does.
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
  // Queued refreshes wait here until runPending, which lets a test look at the view between a
  // store change and the redraw that follows it.
  dispatch::ManualExecutor executor_;
  LiveMenuPreviewStore store_{executor_};
  foundation::Observable flagOwner_{executor_};
  bool developerVisible_ = false;
  std::unique_ptr<LiveMenuView> view_;
};

TEST_F(LiveMenuViewTest, TheSwitchAsksForLiveWithTheUserToggleReason) {
  LiveMenuView& view = makeView();
  QTest::mouseClick(view.liveSwitch(), Qt::LeftButton);
  EXPECT_THAT(store_.calls, ElementsAre("setEnabled(true,user_toggle)"));
  // The click has only reached the store so far. The refresh brings the request back to the view,
  // where it checks the switch and locks the picker at the same time.
  executor_.runPending();
  EXPECT_TRUE(view.liveSwitch()->isChecked());
  EXPECT_FALSE(view.separationButton(LiveSeparationType::karaoke)->isEnabled()) << "Live requested, engine still off";
}

TEST_F(LiveMenuViewTest, TheMasterSliderWritesTheMixerThenSyncsRecordsAndSubmits) {
  LiveMenuView& view = makeView();
  // The slider counts in thousandths of the gain, so 250 is 0.25. ElementsAre also pins the order
  // of the calls: the mixer state is written before it is synced, recorded and submitted.
  view.row(MixerControl::master())->slider()->setValue(250);  // as a drag would
  EXPECT_THAT(store_.calls, ElementsAre("setMixerState(master=0.25)", "syncDesiredMixerState",
                                        "recordAnalyticsMixerState", "submit(false)"));
}

TEST_F(LiveMenuViewTest, StemRowsSetTheGainAndEitherButtonTogglesTheMuteOnce) {
  LiveMenuInputs in;
  // A gain of 0.8 together with a mute: the row has to show the muted look and still keep a slider
  // that can be moved.
  in.mixerState.stems[LiveStem::vocals] = {0.8f, true};
  LiveMenuView& view = makeView(in);
  LiveGainRow* vocals = view.row(MixerControl::stem(LiveStem::vocals));
  ASSERT_NE(vocals, nullptr);
  // isVisibleTo asks whether the widget would show if its ancestor did. The window is not shown in
  // this test, so plain isVisible would be false for both widgets and prove nothing.
  EXPECT_TRUE(vocals->mutedButton()->isVisibleTo(vocals));
  EXPECT_FALSE(vocals->percentageLabel()->isVisibleTo(vocals));
  EXPECT_EQ(appkit::symbolName(*vocals->muteButton()), "speaker.slash.fill");
  EXPECT_DOUBLE_EQ(vocals->slider()->contentOpacity(), 0.65);
  EXPECT_TRUE(vocals->slider()->isEnabled()) << "a muted slider still moves";
  EXPECT_EQ(vocals->muteButton()->toolTip(), QStringLiteral("Unmute Vocals"));

  // Moving a muted slider writes the gain alone, 500 / 1000 = 0.5. No toggleMute comes with it, so
  // the stem stays muted until a button is pressed.
  vocals->slider()->setValue(500);
  QTest::mouseClick(vocals->muteButton(), Qt::LeftButton);
  EXPECT_THAT(store_.calls, ElementsAre("setGain(0.5,vocals)", "toggleMute(vocals)"));
  store_.calls.clear();
  // No refresh has run since the first click, so the row still has its muted look and the second
  // button can be tried in the same state.
  QTest::mouseClick(vocals->mutedButton(), Qt::LeftButton);
  EXPECT_THAT(store_.calls, ElementsAre("toggleMute(vocals)"));
  QTest::mouseClick(view.row(MixerControl::master())->muteButton(), Qt::LeftButton);
  EXPECT_THAT(store_.calls, ElementsAre("toggleMute(vocals)", "toggleMasterMute"));
}

// Changes are announced before they are written: the view redraws once, on the next turn, and
// shows the written values.
TEST_F(LiveMenuViewTest, AnnouncedChangesRenderOnceWithTheNewValues) {
  LiveMenuView& view = makeView();
  // Building the view may already have rendered it, so the test compares against a baseline and
  // not against an absolute count.
  const int before = view.renderCount();
  // Two changes to different stems are queued before the executor runs. A single render must pick
  // up both, the drums at 0.3 (slider 300, label 30%) and the muted bass.
  store_.setGain(0.3, LiveStem::drums);
  store_.toggleMute(LiveStem::bass);
  EXPECT_EQ(view.renderCount(), before);
  executor_.runPending();
  EXPECT_EQ(view.renderCount(), before + 1);
  EXPECT_EQ(view.row(MixerControl::stem(LiveStem::drums))->slider()->value(), 300);
  EXPECT_EQ(view.row(MixerControl::stem(LiveStem::drums))->percentageLabel()->text(), QStringLiteral("30%"));
  EXPECT_TRUE(view.row(MixerControl::stem(LiveStem::bass))->mutedButton()->isVisibleTo(&view));
}

TEST_F(LiveMenuViewTest, ARefreshDuringADragLeavesTheSliderAlone) {
  LiveMenuView& view = makeView();
  appkit::GainSlider* drums = view.row(MixerControl::stem(LiveStem::drums))->slider();
  // The pressed state is what marks a drag. A bare setValue, as in the master slider test, leaves
  // the slider up and open to refreshes.
  drums->setSliderDown(true);
  drums->setValue(420);  // the drag's own move
  LiveMenuInputs in = store_.values();
  in.mixerState.stems[LiveStem::drums].gain = 0.9f;  // a refresh carrying another value
  store_.publish(in);
  executor_.runPending();
  // During the drag the two widgets part: the slider stays at the user's 420 while the label
  // already follows the store's 0.9 and reads 90%.
  EXPECT_EQ(drums->value(), 420);
  EXPECT_EQ(view.row(MixerControl::stem(LiveStem::drums))->percentageLabel()->text(), QStringLiteral("90%"));
  drums->setSliderDown(false);
  // The same values are published once more after the release, and the redraw now moves the slider
  // from 420 to 900, which is 0.9 in thousandths.
  store_.publish(in);
  executor_.runPending();
  EXPECT_EQ(drums->value(), 900);
}

TEST_F(LiveMenuViewTest, HidingTheDeveloperSectionResetsTheKeyShiftOnce) {
  LiveMenuView& view = makeView();
  EXPECT_FALSE(view.developerSection()->isVisibleTo(&view));
  setDeveloperVisible(true);
  EXPECT_TRUE(view.developerSection()->isVisibleTo(&view));
  EXPECT_FALSE(view.keyShiftRow()->isVisibleTo(&view)) << "no pitch-shift provider";
  EXPECT_THAT(store_.calls, IsEmpty());
  setDeveloperVisible(false);
  EXPECT_THAT(store_.calls, ElementsAre("setPitchShiftSemitones(0)")) << "even when the shift is already 0";
  EXPECT_FALSE(view.developerSection()->isVisibleTo(&view));
  // Publishing false over false is no new hide, so the count of calls stays at 1. The reset
  // belongs to the change from shown to hidden, not to the hidden state.
  setDeveloperVisible(false);
  EXPECT_EQ(store_.calls.size(), 1u);

  // Shown, then hidden and shown again before the refresh ran: the hide still counts, once.
  setDeveloperVisible(true);
  // Both publishes land before the refresh, which finds the flag true just as the last one did.
  // Comparing the value at two refreshes would miss the hide, so it has to be noticed as it is
  // announced. It adds one call, from 1 to 2.
  flagOwner_.publish(developerVisible_, false);
  flagOwner_.publish(developerVisible_, true);
  executor_.runPending();
  EXPECT_EQ(store_.calls.size(), 2u);
  EXPECT_TRUE(view.developerSection()->isVisibleTo(&view));
}

// A value wraps over at most three lines (a longer one ends with an ellipsis, whole as its
// tooltip), and the popover shrinks back when a wrapped value goes: no gap stays behind.
TEST_F(LiveMenuViewTest, DeveloperValuesWrapUpToThreeLinesAndLeaveNoGap) {
  // Finds a value label by its object name, which ends in the row's index. A renamed label or a
  // wrong index gives a null pointer, which the callers dereference unchecked.
  const auto valueOf = [](LiveMenuView& view, int row) {
    return view.developerSection()->findChild<QLabel*>(QStringLiteral("developerValue%1").arg(row));
  };
  // Showing the window posts layout and resize events, and activate can cause more. The events are
  // processed before and after it, so a height read afterwards is the settled one.
  const auto layOut = [](QWidget& window) {
    window.show();
    QApplication::processEvents();
    window.layout()->activate();
    QApplication::processEvents();
  };
  LiveMenuInputs live;
  live.snapshot.phase = LivePhase::live;
  live.snapshot.lastChunkAdaptation = LiveChunkAdaptation{LiveChunkMode::chunk64X, LiveChunkMode::chunk32X,
                                                          LiveChunkAdaptationReason::performance, 41.0, 30.0};
  // The run of 200 letters has no space to break at, so wrapping must also split inside a word. At
  // 245 characters the text is too long for three lines and gets cut.
  const std::string longBackend = "CPU " + std::string(40, 'x') + " " + std::string(200, 'y');
  live.snapshot.backend = longBackend;
  // Set directly, without a publish, because no view is listening yet. The new view reads it
  // through its binding and starts with the section shown.
  developerVisible_ = true;
  LiveMenuView& view = makeView(live);
  layOut(view);
  const QLabel* fallback = valueOf(view, 6);
  // Wrapping puts real newlines into the label's text, so counting them gives the lines less one.
  // This value wraps but is not cut, hence the empty tooltip.
  EXPECT_GE(fallback->text().count(QLatin1Char('\n')), 1) << fallback->text().toStdString();
  EXPECT_TRUE(fallback->toolTip().isEmpty());
  const QLabel* backend = valueOf(view, 1);
  EXPECT_EQ(backend->text().count(QLatin1Char('\n')), 2) << "three lines";
  EXPECT_TRUE(backend->text().endsWith(QStringLiteral("\u2026")));
  EXPECT_EQ(backend->toolTip(), QString::fromStdString(longBackend));
  EXPECT_THAT(appkit::clippedTexts(view), IsEmpty());

  const int whileLive = view.height();
  // Default inputs take away the long backend and the adaptation, so the same view has to give
  // back the height it had grown to.
  store_.publish(LiveMenuInputs{});
  executor_.runPending();
  layOut(view);
  const int afterLive = view.height();
  EXPECT_LT(afterLive, whileLive);
  EXPECT_TRUE(valueOf(view, 1)->toolTip().isEmpty());
  // A view that never held the long values serves as the yardstick. Being lower than before is not
  // enough: the used view must match its height exactly, or a gap has stayed behind.
  auto fresh = std::make_unique<LiveMenuView>(
      store_, LiveDeveloperFlag{&flagOwner_, foundation::Binding<bool>::field(flagOwner_, developerVisible_)}, appStrings());
  layOut(*fresh);
  EXPECT_EQ(afterLive, fresh->height());
}

TEST_F(LiveMenuViewTest, TheKeyShiftStepperWritesThroughTheStore) {
  LiveMenuInputs in;
  in.isPitchShiftAvailable = true;
  in.desiredState.pitchShiftSemitones = 5;
  developerVisible_ = true;
  LiveMenuView& view = makeView(in);
  ASSERT_TRUE(view.keyShiftRow()->isVisibleTo(&view));
  EXPECT_EQ(view.keyShiftRow()->valueLabel()->text(), QStringLiteral("+5 st"));
  // Steps from 5 to 6, the top of the range. The refresh that follows brings the stored 6 back to
  // the row, so the next step up starts at the limit and adds no call.
  view.keyShiftRow()->stepper()->stepUp();
  executor_.runPending();
  view.keyShiftRow()->stepper()->stepUp();  // at +6: stops
  EXPECT_THAT(store_.calls, ElementsAre("setPitchShiftSemitones(6)"));
}

TEST_F(LiveMenuViewTest, RecoveryButtonsPerformTheirActions) {
  LiveMenuInputs in;
  in.snapshot.failureCode = LiveFailureCode::permission;
  // Derived from the same snapshot, so that the failure code and the operational state agree when
  // the view is built.
  in.operationalState = LiveOperationalState::of(in.snapshot);
  LiveMenuView& view = makeView(in);
  ASSERT_NE(view.recoveryButton(A::openSystemAudioSettings), nullptr);
  ASSERT_NE(view.recoveryButton(A::retry), nullptr);
  EXPECT_EQ(view.recoveryButton(A::openSystemAudioSettings)->text(), QStringLiteral("Open System Settings"));

  // With setup incomplete both buttons lead to the setup and neither does its own job. The waiting
  // flag is raised first to show that a diverted retry leaves it alone.
  store_.waitingForSettingsReturn = true;
  store_.setupIncomplete = true;
  QTest::mouseClick(view.recoveryButton(A::retry), Qt::LeftButton);
  QTest::mouseClick(view.recoveryButton(A::openSystemAudioSettings), Qt::LeftButton);
  EXPECT_THAT(store_.calls, ElementsAre("presentLiveSetup", "presentLiveSetup"));
  EXPECT_TRUE(store_.waitingForSettingsReturn);

  store_.calls.clear();
  store_.setupIncomplete = false;
  QTest::mouseClick(view.recoveryButton(A::openSystemAudioSettings), Qt::LeftButton);
  // Now that setup is complete, the waiting flag is cleared before the retry is requested, and the
  // matcher holds the calls to that order.
  QTest::mouseClick(view.recoveryButton(A::retry), Qt::LeftButton);
  EXPECT_THAT(store_.calls, ElementsAre("openSystemAudioSettings(true)", "setWaitingForSettingsReturn(false)",
                                        "requestRetry(Live retry requested,retry-live)"));

  // Only the failure code changes here and the operational state stays as it was. The buttons
  // follow the code, so retry is gone and its lookup gives null. Look buttons up again after a
  // refresh, as the set may differ.
  in.snapshot.failureCode = LiveFailureCode::audioRoute;
  store_.publish(in);
  executor_.runPending();
  EXPECT_EQ(view.recoveryButton(A::retry), nullptr);
  store_.calls.clear();
  QTest::mouseClick(view.recoveryButton(A::openSoundSettings), Qt::LeftButton);
  EXPECT_THAT(store_.calls,
              ElementsAre("open x-apple.systempreferences:com.apple.Sound-Settings.extension open-sound-settings"));

  // The operational state is still the failed one, yet the notice hides, because it depends on the
  // failure code alone. The widget stays in the tree, so findChild still finds it.
  in.snapshot.failureCode.reset();
  store_.publish(in);
  executor_.runPending();
  EXPECT_FALSE(view.findChild<QWidget*>("notice")->isVisibleTo(&view));
}

TEST_F(LiveMenuViewTest, ThePickerChoosesTheTypeOnlyWhileOffOrFailed) {
  LiveMenuView& view = makeView();
  QTest::mouseClick(view.separationButton(LiveSeparationType::karaoke), Qt::LeftButton);
  EXPECT_THAT(store_.calls, ElementsAre("setSeparationType(karaoke)"));
  // The rows are rebuilt by the refresh, not by the click: karaoke brings in the instrumental row
  // and drops the drums.
  executor_.runPending();
  EXPECT_NE(view.row(MixerControl::stem(LiveStem::instrumental)), nullptr);
  EXPECT_EQ(view.row(MixerControl::stem(LiveStem::drums)), nullptr);

  // Starts from the store's current values, so karaoke stays selected and a click on four stems
  // would be a real change if the picker let it through.
  LiveMenuInputs running = store_.values();
  running.operationalState = LiveOperationalState::live(LiveActivity::rendering);
  store_.publish(running);
  executor_.runPending();
  store_.calls.clear();
  QTest::mouseClick(view.separationButton(LiveSeparationType::fourStems), Qt::LeftButton);
  EXPECT_THAT(store_.calls, IsEmpty());
  EXPECT_EQ(view.separationButton(LiveSeparationType::fourStems)->toolTip(),
            QStringLiteral("Wait until Live has started to change the separation."));
}

// Every symbol the popover names, in every state that changes one, draws a real icon.
TEST_F(LiveMenuViewTest, EverySymbolNameUsedIsInTheTable) {
  std::set<std::string> names;
  // Searches all descendants, hidden ones included. Widgets without a symbol give an empty name
  // and are skipped, and the set keeps one copy of each name.
  const auto collect = [&](QWidget& root) {
    for (QWidget* w : root.findChildren<QWidget*>()) {
      const std::string name = appkit::symbolName(*w);
      if (!name.empty()) names.insert(name);
    }
  };
  LiveMenuInputs in;
  in.isPitchShiftAvailable = true;
  // The section and a pitch-shift provider are both needed for the key row, whose symbol would
  // otherwise be missed.
  developerVisible_ = true;
  for (const LiveSeparationType type : allCases<LiveSeparationType>()) {
    for (const bool muted : {false, true}) {
      in.separationType = type;
      in.mixerState.master.isMuted = muted;
      for (const LiveStem stem : allCases<LiveStem>()) in.mixerState.stems[stem].isMuted = muted;
      // Collected at once, since the next makeView destroys this view.
      collect(makeView(in));
    }
  }
  // The header gives one, the master's speaker and the muted speaker two, and the stems five:
  // microphone, metronome, waveform path, note and note list. The key row reuses the note, so the
  // total is 8. A new symbol has to raise this number.
  EXPECT_EQ(names.size(), 8u);
  for (const std::string& name : names) {
    EXPECT_TRUE(appkit::SymbolIcons::contains(name)) << name;
  }
}

}  // namespace
}  // namespace marlo
