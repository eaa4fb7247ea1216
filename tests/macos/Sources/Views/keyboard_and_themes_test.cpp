// The windows for a keyboard user on light and dark desktops, on the offscreen platform: the Live
// switch keeps the focus while Live turns on and off with Space, every Tab stop of the settings
// and setup windows shows a focus marker of 3:1 (the scrolling window's own area takes none), and
// colours picked from the palette (setup's step icon, the settings links) follow a palette change
// while the windows are open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>

#include "../Setup/FakeSetupAnalytics.h"
#include "App/Settings/LiveSettingsPresenter.h"
#include "Fakes/RecordingLiveTelemetry.h"
#include "KeyStrings.h"
#include "RecordingWorkspaceOpener.h"
#include "Views/LiveMenuPreviewStore.h"
#include "Views/LiveMenuView.h"
#include "Views/LiveMixerRows.h"
#include "Views/Settings/LiveSettingsPreviewStore.h"
#include "Views/Settings/LiveSettingsView.h"
#include "Views/Setup/LiveSetupRequirementRow.h"
#include "Views/Setup/LiveSetupView.h"
#include "Views/Setup/LiveSetupWindowController.h"
#include "app_strings.h"
#include "appkit/legibility.h"
#include "appkit/plain_button.h"
#include "appkit/screen_fitted_window.h"
#include "appkit/switch_button.h"
#include "appkit/symbol_icons.h"
#include "appkit/ui_style.h"
#include "dispatch/manual_executor.h"
#include "foundation/user_defaults.h"

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

namespace marlo {
namespace {

class KeyboardAndThemesTest : public ::testing::Test {
 protected:
  ~KeyboardAndThemesTest() override { QApplication::setPalette(light_); }

  // The setup window over a coordinator whose steps never finish by themselves.
  std::shared_ptr<LiveSetupWindowController> makeSetup() {
    LiveSetupActions actions;
    actions.requestSystemAudio = [this](auto done) { permission_ = std::move(done); };
    actions.startStatusItem = [] { return true; };
    actions.stopStatusItem = [] {};
    actions.showMixer = [](auto) {};
    actions.quitApplication = [this] { ++quits_; };
    coordinator_ = std::make_shared<LiveSetupCoordinator>(std::make_shared<UserDefaultsLiveSetupPersistence>(*defaults_),
                                                          analytics_, std::move(actions), telemetry_, executor_);
    auto controller = std::make_shared<LiveSetupWindowController>(coordinator_, std::make_shared<LiveSetupApplicationMode>(),
                                                                  keyStrings(), std::nullopt);
    coordinator_->setWindowPresenter(controller);
    coordinator_->start();
    settle();
    return controller;
  }
  std::unique_ptr<QWidget> makeSettings(LiveSettingsView** content = nullptr) {
    auto view = std::make_unique<LiveSettingsView>(settingsStore_, LiveSettingsFooter{"Marlo Live 2.1", "https://t", "https://p"},
                                                   opener_, keyStrings());
    if (content != nullptr) *content = view.get();
    return makeLiveSettingsWindow(std::move(view), keyStrings());
  }
  void settle() {
    executor_.runPending();
    QApplication::processEvents();
  }

  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
  const QPalette light_ = QApplication::palette();
  dispatch::ManualExecutor executor_;
  std::shared_ptr<foundation::UserDefaults> defaults_ = foundation::UserDefaults::inMemory();
  FakeSetupAnalytics analytics_;
  fakes::RecordingLiveTelemetry telemetry_;
  std::shared_ptr<LiveSetupCoordinator> coordinator_;
  std::function<void(LiveSystemAudioPermissionResult)> permission_;
  int quits_ = 0;
  LiveSettingsPreviewStore settingsStore_{executor_};
  RecordingWorkspaceOpener opener_;
};

// Space turns Live on, Space turns it off; the switch is disabled while Live stops. The focus
// stays with the switch, so the third Space turns Live on again and Master's mute is never
// pressed.
TEST_F(KeyboardAndThemesTest, SpaceTurnsLiveOnAndOffWithTheFocusStayingOnTheSwitch) {
  LiveMenuPreviewStore store(executor_);
  store.publish(LiveMenuInputs{});
  settle();
  LiveMenuView view(store, LiveDeveloperFlag{}, appStrings());
  view.show();
  view.activateWindow();
  QApplication::processEvents();
  ASSERT_TRUE(view.isActiveWindow());
  ASSERT_NE(view.row(MixerControl::master()), nullptr);
  appkit::SwitchButton& live = *view.liveSwitch();
  live.setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(live.hasFocus());

  const auto publishPhase = [&](LivePhase phase, bool enabled, bool canToggle) {
    LiveMenuInputs in = store.values();
    in.snapshot.phase = phase;
    in.operationalState = LiveOperationalState::of(in.snapshot);
    in.isEnabled = enabled;
    in.canToggleLive = canToggle;
    store.publish(in);
    settle();
  };
  QTest::keyClick(&live, Qt::Key_Space);
  settle();
  EXPECT_TRUE(live.isChecked());
  publishPhase(LivePhase::buffering, true, true);  // "Waiting for audio…"
  publishPhase(LivePhase::live, true, true);
  EXPECT_TRUE(live.hasFocus());

  QTest::keyClick(&live, Qt::Key_Space);
  settle();
  publishPhase(LivePhase::stopping, false, false);
  EXPECT_FALSE(live.isEnabled());
  EXPECT_NE(QApplication::focusWidget(), view.row(MixerControl::master())->muteButton()) << "nothing else took it";
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &view, Qt::Key_Space);
  settle();
  publishPhase(LivePhase::off, false, true);
  EXPECT_TRUE(live.hasFocus());

  QTest::keyClick(&live, Qt::Key_Space);
  settle();
  EXPECT_THAT(store.calls, Not(Contains("toggleMasterMute")));
  EXPECT_EQ(std::count(store.calls.begin(), store.calls.end(), "setEnabled(true,user_toggle)"), 2);
  EXPECT_EQ(std::count(store.calls.begin(), store.calls.end(), "setEnabled(false,user_toggle)"), 1);
}

// Space on "Allow Access": the button gives way to the working label while access is asked for;
// the window holds the focus meanwhile. Denied, "Check Again" takes it; granted, the step shows
// its check mark and the next step's button, "Open Marlo Live", takes it (no control had it),
// drawing its marker, so the next Space goes on.
TEST_F(KeyboardAndThemesTest, SetupsStepButtonHandsTheFocusToTheNextOne) {
  struct Case {
    LiveSystemAudioPermissionResult result;
    const char* next;
  };
  for (const Case& c : {Case{LiveSystemAudioPermissionResult::denied, "Check Again"},
                        Case{LiveSystemAudioPermissionResult::granted, "Open Marlo Live"}}) {
    SCOPED_TRACE(c.next);
    defaults_ = foundation::UserDefaults::inMemory();
    auto setup = makeSetup();
    setup->show();
    settle();
    QWidget& window = *setup->window();
    window.activateWindow();
    QApplication::processEvents();
    LiveSetupRequirementRow& audio = *setup->view()->systemAudioRow();
    audio.primaryButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(audio.primaryButton()->hasFocus());

    QTest::keyClick(audio.primaryButton(), Qt::Key_Space);
    settle();
    ASSERT_EQ(coordinator_->systemAudioState(), LiveSetupSystemAudioState::requesting);
    EXPECT_EQ(QApplication::focusWidget(), &window) << "no other control took it";
    ASSERT_TRUE(permission_);
    permission_(c.result);
    settle();
    QAbstractButton* next = c.result == LiveSystemAudioPermissionResult::denied ? audio.primaryButton()
                                                                                : setup->view()->readyRow()->primaryButton();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->hasFocus()) << "focused: " << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
    if (c.result == LiveSystemAudioPermissionResult::granted) {
      // Its marker: the button drawn focused differs from the same button unfocused.
      const QImage focused = next->grab().toImage();
      window.setFocus(Qt::OtherFocusReason);
      EXPECT_NE(next->grab().toImage(), focused) << "a marker shows the focus";
    }
    setup->orderOutWindow();
  }
}

// Tab through each window from nothing focused until the focus comes round: every stop draws a
// marker of 3:1 or more against what was there before, in the light and in the dark palette, the
// settings window scrolling.
TEST_F(KeyboardAndThemesTest, EveryTabStopOfSettingsAndSetupShowsAMarkerInLightAndDark) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    QApplication::setPalette(dark ? appkit::darkDesktopPalette() : light_);
    auto settings = makeSettings();
    // Short enough to scroll (a 1920×1080 screen at scale 2): Tab from the last stop back to the
    // first scrolls the form back up while the focus moves.
    auto& fitted = dynamic_cast<appkit::ScreenFittedWindow&>(*settings);
    fitted.fitToArea(QRect(0, 0, 960, 460));
    ASSERT_GT(fitted.scrollArea()->verticalScrollBar()->maximum(), 0);
    EXPECT_THAT(appkit::controlsWithoutFocusMarker(*settings), IsEmpty());
    auto setup = makeSetup();
    setup->show();
    settle();
    EXPECT_THAT(appkit::controlsWithoutFocusMarker(*setup->window()), IsEmpty());
    setup->orderOutWindow();
  }
}

// The desktop turns dark while the windows are open: setup's step icon and the settings links
// take the dark palette's colours (they kept the light ones: a near-black icon, a 4.14:1 link).
TEST_F(KeyboardAndThemesTest, IconsAndLinksFollowAPaletteChange) {
  auto setup = makeSetup();
  setup->show();
  LiveSettingsView* view = nullptr;
  auto settingsWindow = makeSettings(&view);
  LiveSettingsView& settings = *view;
  settingsWindow->show();
  settle();
  const auto* icon = dynamic_cast<const appkit::SymbolView*>(setup->view()->systemAudioRow()->icon());
  ASSERT_NE(icon, nullptr);
  const QColor lightIcon = icon->color();

  const QPalette dark = appkit::darkDesktopPalette();
  QApplication::setPalette(dark);
  settle();
  const QColor window = dark.color(QPalette::Window);
  EXPECT_NE(icon->color(), lightIcon);
  EXPECT_GE(appkit::contrastRatio(icon->color(), window), appkit::kMinimumMarkerContrast) << icon->color().name().toStdString();
  // The links as painted (they stayed #0000ff, 1.89:1, while their palette asked for a readable
  // colour).
  const std::vector<appkit::TextContrast> painted = appkit::textContrasts(settings, settings.grab().toImage());
  for (const QLabel* link : {settings.termsLink(), settings.privacyLink()}) {
    const auto measured = std::find_if(painted.begin(), painted.end(), [&](const appkit::TextContrast& t) {
      return t.widget == link->objectName().toStdString();
    });
    ASSERT_NE(measured, painted.end()) << link->objectName().toStdString();
    EXPECT_TRUE(measured->painted);
    EXPECT_EQ(measured->background, window);
    EXPECT_GE(measured->ratio, appkit::kMinimumTextContrast) << measured->color.name().toStdString();
  }
  // Texts in a role follow too: the secondary caption reads on the dark window.
  EXPECT_GE(appkit::contrastRatio(settings.versionLabel()->palette().color(QPalette::WindowText), window),
            appkit::kMinimumTextContrast);

  QApplication::setPalette(light_);
  settle();
  EXPECT_EQ(icon->color(), lightIcon);
}

// The settings links as painted, against the window behind them: 4.5:1 or more in the light
// palette, in the dark one from the start (they were painted #0986d3, 4.14:1) and after the
// desktop turns dark while the window is open (they stayed #0000ff, 1.89:1).
TEST_F(KeyboardAndThemesTest, SettingsLinksArePaintedReadableInLightInDarkAndAfterAChangeToDark) {
  const QPalette dark = appkit::darkDesktopPalette();
  struct Case {
    const char* name;
    const QPalette* atStart;
    const QPalette* then;
  };
  for (const Case& c : {Case{"light", &light_, &light_}, Case{"dark", &dark, &dark}, Case{"light, then dark", &light_, &dark}}) {
    SCOPED_TRACE(c.name);
    QApplication::setPalette(*c.atStart);
    LiveSettingsView* view = nullptr;
    auto window = makeSettings(&view);
    window->show();
    settle();
    QApplication::setPalette(*c.then);
    settle();
    const std::vector<appkit::TextContrast> measured = appkit::textContrasts(*view, view->grab().toImage());
    for (const QLabel* link : {view->termsLink(), view->privacyLink()}) {
      const auto text = std::find_if(measured.begin(), measured.end(), [&](const appkit::TextContrast& t) {
        return t.widget == link->objectName().toStdString();
      });
      ASSERT_NE(text, measured.end()) << link->objectName().toStdString();
      EXPECT_TRUE(text->painted);
      EXPECT_EQ(text->background, c.then->color(QPalette::Window));
      EXPECT_GE(text->ratio, appkit::kMinimumTextContrast)
          << link->objectName().toStdString() << " painted " << text->color.name().toStdString();
    }
  }
}

// Settings for a keyboard user: the window's first focus is the top of the page and Tab goes
// down it (the mixer checkboxes, the chunk picker, the reset button, analytics, the links) and
// round; each link is one stop, and Return or Space on it opens its page.
TEST_F(KeyboardAndThemesTest, SettingsTabsFromTopToBottomWithOneStopPerLinkThatReturnAndSpaceOpen) {
  LiveSettingsView* view = nullptr;
  auto window = makeSettings(&view);
  window->show();
  window->activateWindow();
  settle();
  ASSERT_TRUE(window->isActiveWindow());
  std::vector<QWidget*> page;
  for (QCheckBox* box : view->checkboxes()) page.push_back(box);
  const std::vector<QWidget*> below{static_cast<QWidget*>(view->chunkPicker()), view->resetButton(),
                                    view->analyticsCheckbox(), view->termsLink(), view->privacyLink()};
  for (QWidget* control : below) {
    if (control->isEnabled()) page.push_back(control);
  }
  const auto name = [](const QWidget* w) { return w ? w->objectName().toStdString() : std::string("nothing"); };
  std::vector<std::string> expected;
  for (const QWidget* w : page) expected.push_back(name(w));
  std::vector<std::string> stops{name(QApplication::focusWidget())};
  for (std::size_t i = 0; i < page.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    stops.push_back(name(QApplication::focusWidget()));
  }
  expected.push_back(expected.front());  // round to the top
  EXPECT_EQ(stops, expected);

  view->termsLink()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(view->termsLink(), Qt::Key_Return);
  view->privacyLink()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(view->privacyLink(), Qt::Key_Space);
  QTest::keyClick(view->privacyLink(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_THAT(opener_.opened, ::testing::ElementsAre("https://t", "https://p", "https://p"));
}

// Escape and Ctrl+W do what each window's close button does: settings hides (kept for the next
// opening), setup closes and, before its end, quits once. A picker's open list takes Escape
// first and closes alone.
TEST_F(KeyboardAndThemesTest, EscapeAndCtrlWCloseSettingsAndSetupAsTheirCloseButtonDoes) {
  struct Key {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  for (const Key& k : {Key{"Escape", Qt::Key_Escape, Qt::NoModifier}, Key{"Ctrl+W", Qt::Key_W, Qt::ControlModifier}}) {
    SCOPED_TRACE(k.name);
    LiveSettingsView* view = nullptr;
    auto settings = makeSettings(&view);
    settings->show();
    settings->activateWindow();
    settle();
    view->chunkPicker()->setFocus(Qt::TabFocusReason);
    if (k.key == Qt::Key_Escape) {
      view->chunkPicker()->showPopup();
      settle();
      ASSERT_NE(QApplication::activePopupWidget(), nullptr);
      QTest::keyClick(QApplication::activePopupWidget(), k.key, k.modifiers);
      settle();
      EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the list closed";
      EXPECT_TRUE(settings->isVisible()) << "and only the list";
      settings->activateWindow();
      settle();
    }
    QTest::keyClick(QApplication::focusWidget(), k.key, k.modifiers);
    settle();
    EXPECT_FALSE(settings->isVisible());

    quits_ = 0;
    defaults_ = foundation::UserDefaults::inMemory();
    auto setup = makeSetup();
    setup->show();
    settle();
    setup->window()->activateWindow();
    settle();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : setup->window(), k.key, k.modifiers);
    settle();
    EXPECT_FALSE(setup->window()->isVisible());
    EXPECT_EQ(quits_, 1) << "closed before the end of setup, as by its close button";
  }
}

// A control's state and its edge stand out at 3:1 from what is next to them, light and dark: the
// chosen separation segment from the other (Fusion's pressed shade was 1.34:1) and the picker's
// outline from the window; the unchecked analytics checkbox's box from the window (#3d3d3d on
// #222020, 1.6:1, in the dark).
TEST_F(KeyboardAndThemesTest, TheChosenSegmentAndAnUncheckedBoxStandOutAtThreeToOne) {
  for (const bool darkPalette : {false, true}) {
    SCOPED_TRACE(darkPalette ? "dark" : "light");
    QApplication::setPalette(darkPalette ? appkit::darkDesktopPalette() : light_);
    const QColor window = QApplication::palette().color(QPalette::Window);
    LiveMenuPreviewStore store(executor_);
    store.publish(LiveMenuInputs{});
    settle();
    LiveMenuView menu(store, LiveDeveloperFlag{}, appStrings());
    menu.show();
    settle();
    const QImage shot = menu.grab().toImage();
    const auto fillOf = [&](QAbstractButton& segment) {
      // The middle of the segment, clear of its text: a strip above the text's line.
      const QPoint at = segment.mapTo(&menu, QPoint(segment.width() / 2, 3));
      return QColor::fromRgb(shot.pixel(at));
    };
    QAbstractButton& chosen = *menu.separationButton(LiveSeparationType::fourStems);
    QAbstractButton& other = *menu.separationButton(LiveSeparationType::karaoke);
    ASSERT_TRUE(chosen.isChecked());
    EXPECT_GE(appkit::contrastRatio(fillOf(chosen), fillOf(other)), appkit::kMinimumMarkerContrast)
        << fillOf(chosen).name().toStdString() << " beside " << fillOf(other).name().toStdString();
    const QPoint edge = other.mapTo(&menu, QPoint(other.width() / 2, 0));
    EXPECT_GE(appkit::contrastRatio(QColor::fromRgb(shot.pixel(edge)), window), appkit::kMinimumMarkerContrast)
        << "the picker's outline " << QColor::fromRgb(shot.pixel(edge)).name().toStdString();

    LiveSettingsView* view = nullptr;
    auto settings = makeSettings(&view);
    settings->show();
    settle();
    QCheckBox& analytics = *view->analyticsCheckbox();
    ASSERT_FALSE(analytics.isChecked());
    QStyleOptionButton option;
    option.initFrom(&analytics);
    const QRect box = analytics.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &analytics);
    const QImage boxShot = analytics.grab().toImage();
    const QColor boxEdge = QColor::fromRgb(boxShot.pixel(box.left(), box.center().y()));
    EXPECT_GE(appkit::contrastRatio(boxEdge, window), appkit::kMinimumMarkerContrast) << boxEdge.name().toStdString();
  }
}

}  // namespace
}  // namespace marlo
