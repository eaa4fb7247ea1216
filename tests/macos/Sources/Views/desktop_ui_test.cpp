// The popover, the settings window and the quit shortcut as a desktop user meets them, on the
// offscreen platform in English, French and Spanish: the Live switch never shows on when the
// store refused, no text is cut or elided where the layout has room, the settings window is
// exactly as large as its content, text reads against its background, and Ctrl+Q quits through
// the graceful path from the popover and from the open menu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPalette>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "App/LiveStatusItemContextMenu.h"
#include "App/Settings/LiveSettingsPresenter.h"
#include "RecordingWorkspaceOpener.h"
#include "Views/LiveMenuPreviewStore.h"
#include "Views/LiveMenuView.h"
#include "Views/LiveMixerRows.h"
#include "Views/Settings/LiveSettingsPreviewStore.h"
#include "Views/Settings/LiveSettingsView.h"
#include "app_strings.h"
#include "appkit/live_application.h"
#include "appkit/plain_button.h"
#include "appkit/popover_host.h"
#include "appkit/switch_button.h"
#include "appkit/text_fit.h"
#include "appkit/ui_style.h"
#include "dispatch/manual_executor.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace marlo {
namespace {

// Publishes chosen values to the popover and the settings window, sends them clicks and keys, and
// checks widget state, geometry, colours and recorded calls. The popover tests build their view
// through the fixture's makePopover, which fills a preview store, drains a manual executor and
// lays out the window. popoverStates supplies the inputs: the text test walks through them in each
// language listed here, and the readability test takes the last one. The fixture keeps one popover
// at a time, so a view reference from makePopover is good until the next call replaces the host.
constexpr LiveInterfaceLanguage kLanguages[] = {LiveInterfaceLanguage::en, LiveInterfaceLanguage::fr,
                                                LiveInterfaceLanguage::es};

// The popover's states that between them show every label and row.
struct PopoverState {
  const char* name;
  LiveMenuInputs inputs;
  bool developer = false;
};

// The operational state is derived from the snapshot, so it is computed after the phase is set. A
// caller that changes the phase or the failure code of the result has to derive it again.
LiveMenuInputs live() {
  LiveMenuInputs in;
  in.snapshot.phase = LivePhase::live;
  in.snapshot.backend = "CPU";
  in.snapshot.chunkMode = "chunk32X";
  in.operationalState = LiveOperationalState::of(in.snapshot);
  in.isEnabled = true;
  in.desiredState.enabled = true;
  in.mixerState.master.gain = 0.8f;
  in.mixerState.stems[LiveStem::vocals] = {0.0f, true};
  in.mixerState.stems[LiveStem::drums] = {0.65f, false};
  return in;
}

// The order matters at the end: the readability test takes back() as the state with the most text,
// so a new state belongs before the developer one.
std::vector<PopoverState> popoverStates() {
  std::vector<PopoverState> states;
  states.push_back({"off", LiveMenuInputs{}});
  states.push_back({"live, vocals muted", live()});
  // Starts from default inputs, not from live(), so the karaoke mixer is covered while Live is
  // off.
  LiveMenuInputs karaoke;
  karaoke.separationType = LiveSeparationType::karaoke;
  karaoke.mixerState.stems[LiveStem::instrumental] = {0.5f, true};
  states.push_back({"karaoke, accompaniment muted", karaoke});
  for (const LiveFailureCode code : {LiveFailureCode::permission, LiveFailureCode::audioRoute}) {
    LiveMenuInputs failed;
    failed.snapshot.failureCode = code;
    failed.operationalState = LiveOperationalState::of(failed.snapshot);
    states.push_back({code == LiveFailureCode::permission ? "permission failure" : "route failure", failed});
  }
  // Figures that fill the developer rows: 64 of 64 samples with a verdict of 1 reads as passed,
  // and a p99 of 24.9 ms against a 30 ms budget leaves 5.1 ms of headroom. The fallback ends on
  // chunk32X, the chunk mode that live() already reports, and carries both of its figures, which
  // gives the longer form of its text.
  LiveMenuInputs developer = live();
  developer.snapshot.compatibility = 1;
  developer.snapshot.performanceSamples = 64;
  developer.snapshot.performanceRequiredSamples = 64;
  developer.snapshot.inferenceMs = 18.4;
  developer.snapshot.inferenceP99Ms = 24.9;
  developer.snapshot.inferenceBudgetMs = 30;
  developer.snapshot.liveDelayMs = 182.5;
  developer.snapshot.lastChunkAdaptation = LiveChunkAdaptation{LiveChunkMode::chunk64X, LiveChunkMode::chunk32X,
                                                               LiveChunkAdaptationReason::performance, 41.2, 30.0};
  developer.isPitchShiftAvailable = true;
  developer.desiredState.pitchShiftSemitones = -12;
  states.push_back({"developer, key shifted", developer, true});
  return states;
}

class DesktopUiTest : public ::testing::Test {
 protected:
  // The view inside the popover's own window, laid out as it is when shown.
  LiveMenuView& makePopover(const LiveMenuInputs& values, bool developer = false,
                            LiveInterfaceLanguage language = LiveInterfaceLanguage::en) {
    // On a repeated call the previous popover still exists here and is replaced only when host_ is
    // assigned below. Draining the executor now leaves no delivery of these values pending when
    // the new view is built.
    store_.publish(values);
    executor_.runPending();
    developerVisible_ = developer;
    LiveDeveloperFlag flag{&flagOwner_, foundation::Binding<bool>::field(flagOwner_, developerVisible_)};
    auto view = std::make_unique<LiveMenuView>(store_, flag, appStrings(language));
    // Taken before the move: the unique_ptr is empty afterwards, while the view itself lives on
    // inside the host.
    LiveMenuView& content = *view;
    host_ = std::make_unique<appkit::PopoverHost>(std::move(view));
    layOut(*host_);
    return content;
  }

  // Shown (offscreen), as a person sees it: hidden widgets' layouts wait for their show.
  static void layOut(QWidget& window) {
    window.show();
    QApplication::processEvents();
    // Computes the layout now instead of waiting for Qt to get to it. The event pass before it
    // delivers what the show posted, and the one after it delivers what this layout posted. The
    // window must have a layout of its own.
    window.layout()->activate();
    QApplication::processEvents();
  }

  // QApplication takes argc by reference and keeps using argv, so both must live as long as it
  // does and are declared above it. The name is a writable array of four letters and a terminator
  // because argv is not const.
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  // Members are destroyed in reverse order, so the host and its widgets go first, then the store
  // and the executor, and the application last. Widgets must not outlive the QApplication.
  QApplication qtApp_{argc_, argv_};
  dispatch::ManualExecutor executor_;
  LiveMenuPreviewStore store_{executor_};
  foundation::Observable flagOwner_{executor_};
  // A field and not a local of makePopover, because the flag's binding is made over it and the
  // view is used after that call returns.
  bool developerVisible_ = false;
  std::unique_ptr<appkit::PopoverHost> host_;
};

TEST_F(DesktopUiTest, TheSwitchShowsOffWhenTheStoreRefusesToEnable) {
  LiveMenuView& view = makePopover(LiveMenuInputs{});
  // Set after the view exists, so the refusal comes as the answer to the click and not as
  // something the view could have shown from the start.
  store_.setupIncomplete = true;
  QTest::mouseClick(view.liveSwitch(), Qt::LeftButton);
  EXPECT_THAT(store_.calls, ElementsAre("setEnabled(true,user_toggle)", "presentLiveSetup"));
  // A click checks a checkable button by itself, so the switch has to be put back. Reading it
  // before the executor is drained shows that this does not wait for a publication.
  EXPECT_FALSE(view.liveSwitch()->isChecked()) << "on the call's return, with nothing published";
  executor_.runPending();
  EXPECT_FALSE(view.liveSwitch()->isChecked());

  // The same click now sticks, and a second one turns the switch off again. Both reads come
  // without draining the executor.
  store_.setupIncomplete = false;
  QTest::mouseClick(view.liveSwitch(), Qt::LeftButton);
  EXPECT_TRUE(view.liveSwitch()->isChecked());
  QTest::mouseClick(view.liveSwitch(), Qt::LeftButton);
  EXPECT_FALSE(view.liveSwitch()->isChecked());
}

TEST_F(DesktopUiTest, NoPopoverTextIsCutOrElidedInAnyLanguage) {
  for (const LiveInterfaceLanguage language : kLanguages) {
    // Three languages by six states make eighteen popovers, each replacing the one before, so the
    // trace above each check is what tells a failure's language and state.
    for (const PopoverState& state : popoverStates()) {
      SCOPED_TRACE(std::string(rawValue(language)) + ", " + state.name);
      LiveMenuView& view = makePopover(state.inputs, state.developer, language);
      EXPECT_EQ(view.width(), kLiveMenuWidth);
      // Equal to the hint, so the view is neither squeezed, which would cut text, nor stretched.
      EXPECT_EQ(view.height(), view.sizeHint().height());
      EXPECT_THAT(appkit::clippedTexts(view), IsEmpty());
      for (const auto& row : view.model().rows) {
        const appkit::PlainButton& name = *view.row(row.control)->muteButton();
        // A difference between the displayed and the full text means elision. The next check
        // compares the full text with the model's name, which catches a name shortened before it
        // reached the button.
        EXPECT_EQ(name.displayedText(), name.text());
        EXPECT_EQ(name.text().toStdString(), row.name);
      }
    }
  }
}

TEST_F(DesktopUiTest, TheSettingsWindowIsItsContentsSizeInEveryLanguage) {
  for (const LiveInterfaceLanguage language : kLanguages) {
    SCOPED_TRACE(rawValue(language));
    LiveSettingsViewState state;
    state.separationType = LiveSeparationType::fourStems;
    state.didResetChunkLearningWhileLive = true;
    state.isCollectionEnabled = true;
    // The store, the opener and the strings are declared before the window, so they are still
    // alive when the window and its view are destroyed at the end of each round.
    LiveSettingsPreviewStore store(executor_, state);
    RecordingWorkspaceOpener opener;
    const LiveStrings strings = appStrings(language);
    auto content = std::make_unique<LiveSettingsView>(
        store, LiveSettingsFooter{"Marlo Live 1.4.2 (142)", "https://marlo.example/terms", "https://marlo.example/privacy"},
        opener, strings);
    LiveSettingsView& view = *content;
    auto window = makeLiveSettingsWindow(std::move(content), strings);
    layOut(*window);
    // An assertion, because the second half of the test is about the note going away and means
    // nothing if it was never shown.
    ASSERT_TRUE(view.resetNote()->isVisibleTo(window.get()));
    EXPECT_EQ(view.sizeHint().width(), kLiveSettingsWindowWidth);
    EXPECT_EQ(window->size(), view.sizeHint());
    // The content starts at the window's corner and fills it, with no margin around it.
    EXPECT_EQ(view.geometry(), QRect(QPoint(0, 0), view.sizeHint()));
    EXPECT_THAT(appkit::clippedTexts(*window), IsEmpty());

    // The window follows its content: without the note it is lower, and nothing is cut.
    state.didResetChunkLearningWhileLive = false;
    // The size is compared with the hint again after this, so a window that kept its earlier
    // height would fail.
    store.publish(state);
    executor_.runPending();
    layOut(*window);
    EXPECT_FALSE(view.resetNote()->isVisibleTo(window.get()));
    EXPECT_EQ(window->size(), view.sizeHint());
    EXPECT_THAT(appkit::clippedTexts(*window), IsEmpty());
  }
}

// Every enabled text of the popover against its background, on a light and on a dark desktop;
// and none of it smaller than the desktop's smallest readable size.
TEST_F(DesktopUiTest, PopoverTextIsReadableOnLightAndDarkDesktops) {
  // The palette belongs to the whole application, so it is put back at the end of the test.
  const QPalette original = QApplication::palette();
  QPalette dark = original;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
  // The lower of the two sizes is the limit: with an application font of 9 points and a smallest
  // readable font of 8, a label may go down to 8.
  const qreal smallest = std::min(QApplication::font().pointSizeF(),
                                  QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont).pointSizeF());
  for (const QPalette& palette : {original, dark}) {
    // Set before the popover is built, so the view takes its colours from this palette from the
    // start.
    QApplication::setPalette(palette);
    SCOPED_TRACE(palette.color(QPalette::Window).name().toStdString());
    LiveMenuInputs values = popoverStates().back().inputs;
    values.snapshot.failureCode = LiveFailureCode::audioRoute;  // the red notice as well
    values.operationalState = LiveOperationalState::of(values.snapshot);
    LiveMenuView& view = makePopover(values, true);
    const QColor background = view.palette().color(QPalette::Window);

    // This is a button and not a QLabel, so the loop below would not reach it. It is visible
    // because live(), which the developer state copies, mutes the vocals.
    const appkit::PlainButton& muted = *view.row(MixerControl::stem(LiveStem::vocals))->mutedButton();
    ASSERT_TRUE(muted.isVisibleTo(&view));
    EXPECT_GE(appkit::contrastRatio(muted.textColor(), background), appkit::kMinimumTextContrast);

    int texts = 0;
    for (const QLabel* label : view.findChildren<const QLabel*>()) {
      if (!label->isVisibleTo(&view) || label->text().isEmpty() || !label->isEnabled()) continue;
      SCOPED_TRACE(label->text().toStdString());
      EXPECT_GE(appkit::contrastRatio(label->palette().color(QPalette::WindowText), background),
                appkit::kMinimumTextContrast);
      EXPECT_GE(label->font().pointSizeF(), smallest);
      ++texts;
    }
    // Keeps the loop from passing on nothing: if the filter skipped nearly all labels, no contrast
    // would have been measured.
    EXPECT_GT(texts, 20);
  }
  QApplication::setPalette(original);
}

class RecordingDelegate final : public appkit::ApplicationDelegate {
 public:
  int shouldTerminate = 0;
  appkit::TerminateReply applicationShouldTerminate(appkit::LiveApplication&) override {
    ++shouldTerminate;
    return appkit::TerminateReply::later;  // the graceful path: the delegate winds down first
  }
};

TEST_F(DesktopUiTest, CtrlQQuitsGracefullyFromThePopoverAndTheOpenMenu) {
  // The handler does nothing, so a termination that went through would not end the test process.
  appkit::LiveApplication app([](int) {});
  RecordingDelegate delegate;
  app.setDelegate(&delegate);
  LiveStatusItemContextMenu menu(nullptr, std::nullopt, app, {}, appStrings());
  LiveMenuView& view = makePopover(LiveMenuInputs{});

  QTest::keyClick(&view, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(delegate.shouldTerminate, 0) << "not started: no shortcut";

  menu.start();
  // The shortcut needs exactly Ctrl: neither an added Shift nor a bare Q may ask to quit.
  QTest::keyClick(&view, Qt::Key_Q, Qt::ShiftModifier | Qt::ControlModifier);
  QTest::keyClick(&view, Qt::Key_Q);
  EXPECT_EQ(delegate.shouldTerminate, 0);
  QTest::keyClick(&view, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(delegate.shouldTerminate, 1);
  // The delegate answered "later", so the application stays waiting and the popover remains usable
  // for the next step.
  EXPECT_EQ(app.terminationState(), appkit::TerminationState::awaitingReply);

  menu.menu().popup(QPoint(10, 10));
  ASSERT_TRUE(menu.menu().isVisible());
  // Sent to the menu itself, since an open popup takes the keyboard. The earlier request is still
  // unanswered, yet the delegate is asked again and the count goes to 2.
  QTest::keyClick(&menu.menu(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(delegate.shouldTerminate, 2);
  EXPECT_FALSE(menu.menu().isVisible());
  menu.stop();
  // The delegate is declared after the application and so destroyed before it; clearing the
  // pointer keeps the application from holding a dead one.
  app.setDelegate(nullptr);
}

}  // namespace
}  // namespace marlo
