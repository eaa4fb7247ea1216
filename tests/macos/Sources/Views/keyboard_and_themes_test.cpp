// The windows for a keyboard user on light and dark desktops, on the offscreen platform: the Live
// switch keeps the focus while Live turns on and off with Space, every Tab stop of the settings
// and setup windows shows a focus marker of 3:1 (the scrolling window's own area takes none), and
// colours picked from the palette (setup's step icon, the settings links) follow a palette change
// while the windows are open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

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
    actions.quitApplication = [] {};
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
// the window holds the focus meanwhile, and "Check Again" takes it when access was denied.
TEST_F(KeyboardAndThemesTest, SetupsStepButtonHandsTheFocusToTheNextOne) {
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
  permission_(LiveSystemAudioPermissionResult::denied);
  settle();
  ASSERT_NE(audio.primaryButton(), nullptr);
  EXPECT_TRUE(audio.primaryButton()->hasFocus()) << "Check Again";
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
  for (const QLabel* link : {settings.termsLink(), settings.privacyLink()}) {
    const QColor color = link->palette().color(QPalette::Link);
    EXPECT_GE(appkit::contrastRatio(color, window), appkit::kMinimumTextContrast) << color.name().toStdString();
  }
  // Texts in a role follow too: the secondary caption reads on the dark window.
  EXPECT_GE(appkit::contrastRatio(settings.versionLabel()->palette().color(QPalette::WindowText), window),
            appkit::kMinimumTextContrast);

  QApplication::setPalette(light_);
  settle();
  EXPECT_EQ(icon->color(), lightIcon);
}

}  // namespace
}  // namespace marlo
