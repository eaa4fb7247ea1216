// The setup and settings windows on small screens (offscreen-small-screens.json: 1280×800,
// 1280×720 and 800×600 side by side, with window decorations): each window's frame inside the
// screen's available geometry with its title bar on screen, as tall as its content (setup: 690)
// where the screen allows it, and every part of the content reachable by scrolling where it does
// not. Then
// the rule itself against a screen with a top panel, which the offscreen platform cannot give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include "../Setup/FakeSetupAnalytics.h"
#include "App/Settings/LiveSettingsPresenter.h"
#include "Fakes/RecordingLiveTelemetry.h"
#include "RecordingWorkspaceOpener.h"
#include "Views/Settings/LiveSettingsPreviewStore.h"
#include "Views/Settings/LiveSettingsView.h"
#include "Views/Setup/LiveSetupWindowController.h"
#include "Views/Setup/LiveSetupView.h"
#include "app_strings.h"
#include "appkit/screen_fitted_window.h"
#include "appkit/text_fit.h"
#include "dispatch/manual_executor.h"
#include "foundation/user_defaults.h"

namespace marlo {
namespace {

using ::testing::IsEmpty;

constexpr LiveInterfaceLanguage kLanguages[] = {LiveInterfaceLanguage::en, LiveInterfaceLanguage::fr,
                                                LiveInterfaceLanguage::es};

class WindowFitTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QGuiApplication::screens().size(), 3u); }

  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  // The frame inside the available geometry, the client as tall as the content (or as its
  // preferred height) or scrolling to all of it, and no text cut.
  static void expectFitted(appkit::ScreenFittedWindow& window, const QScreen& screen) {
    const QRect available = screen.availableGeometry();
    const QRect frame = window.frameGeometry();
    EXPECT_TRUE(available.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                           << frame.height() << " on " << screen.name().toStdString();
    EXPECT_GT(window.geometry().top(), frame.top()) << "the title bar is part of the frame";
    const QSize content = window.contentSize();
    QScrollBar* bar = window.scrollArea()->verticalScrollBar();
    const int viewport = window.scrollArea()->viewport()->height();
    const int wanted = window.preferredHeight() > 0 ? window.preferredHeight() : content.height();
    if (frame.height() - window.height() + wanted <= available.height()) {
      EXPECT_EQ(window.height(), wanted) << "its own height where the screen allows it";
      if (content.height() <= wanted) {
        EXPECT_EQ(bar->maximum(), 0);
      }
    } else {
      EXPECT_EQ(frame.height(), available.height()) << "the whole height the screen has";
      EXPECT_GE(bar->maximum() + viewport, content.height()) << "the bottom of the content is reachable";
      EXPECT_EQ(window.scrollArea()->viewport()->width(), content.width()) << "the scroll bar beside the content";
    }
    EXPECT_THAT(appkit::clippedTexts(*window.content()), IsEmpty());
  }

  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
  dispatch::ManualExecutor main_;
};

TEST_F(WindowFitTest, SetupFitsEachScreenWithItsTitleBarOnScreen) {
  for (const LiveInterfaceLanguage language : kLanguages) {
    for (QScreen* screen : QGuiApplication::screens()) {
      SCOPED_TRACE(std::string(rawValue(language)) + " on " + screen->name().toStdString());
      auto defaults = foundation::UserDefaults::inMemory();
      FakeSetupAnalytics analytics;
      analytics.known = LiveAnalyticsPolicy::consentRequired;  // the tallest content: the privacy section too
      fakes::RecordingLiveTelemetry telemetry;
      LiveSetupActions actions;
      actions.requestSystemAudio = [](auto) {};
      auto coordinator = std::make_shared<LiveSetupCoordinator>(
          std::make_shared<UserDefaultsLiveSetupPersistence>(*defaults), analytics, std::move(actions), telemetry, main_);
      auto controller = std::make_shared<LiveSetupWindowController>(
          coordinator, std::make_shared<LiveSetupApplicationMode>(), appStrings(language), std::nullopt);
      coordinator->setWindowPresenter(controller);
      QCursor::setPos(screen->geometry().center());
      coordinator->start();
      main_.runPending();
      settle();
      auto* window = dynamic_cast<appkit::ScreenFittedWindow*>(controller->window());
      ASSERT_NE(window, nullptr);
      ASSERT_TRUE(window->isVisible());
      EXPECT_EQ(window->screen(), screen);
      EXPECT_EQ(window->content()->width(), kLiveSetupViewWidth);
      expectFitted(*window, *screen);
      // 690 high where the screen has room for that and the title bar (not on 800×600), as
      // tall as the screen allows below that.
      const int decorations = window->frameGeometry().height() - window->height();
      if (screen->availableGeometry().height() >= kLiveSetupWindowHeight + decorations) {
        EXPECT_EQ(window->height(), kLiveSetupWindowHeight);
      } else {
        EXPECT_EQ(screen->name(), "800x600");
        EXPECT_EQ(window->frameGeometry().height(), screen->availableGeometry().height());
      }
    }
  }
}

TEST_F(WindowFitTest, SettingsFitsEachScreenAndFollowsItsContent) {
  for (const LiveInterfaceLanguage language : kLanguages) {
    for (QScreen* screen : QGuiApplication::screens()) {
      SCOPED_TRACE(std::string(rawValue(language)) + " on " + screen->name().toStdString());
      LiveSettingsViewState state;
      state.separationType = LiveSeparationType::fourStems;
      state.isCollectionEnabled = true;
      LiveSettingsPreviewStore store(main_, state);
      RecordingWorkspaceOpener opener;
      const LiveStrings strings = appStrings(language);
      auto window = makeLiveSettingsWindow(
          std::make_unique<LiveSettingsView>(store,
                                             LiveSettingsFooter{"Marlo Live 1.4.2 (142)", "https://marlo.example/terms",
                                                                "https://marlo.example/privacy"},
                                             opener, strings),
          strings);
      auto* fitted = dynamic_cast<appkit::ScreenFittedWindow*>(window.get());
      ASSERT_NE(fitted, nullptr);
      QCursor::setPos(screen->geometry().center());
      AppKitLiveSettingsWindowSurface surface(window.get());
      ASSERT_TRUE(surface.present());
      settle();
      EXPECT_EQ(fitted->currentScreen(), screen);
      expectFitted(*fitted, *screen);
      const int before = fitted->contentSize().height();

      // The reset note makes the content taller: the window follows, still on the screen.
      state.didResetChunkLearningWhileLive = true;
      store.publish(state);
      main_.runPending();
      settle();
      EXPECT_GT(fitted->contentSize().height(), before);
      expectFitted(*fitted, *screen);
    }
  }
}

TEST(WindowFitRule, FitsTheContentInTheAvailableAreaWithTheTitleBarOnScreen) {
  const QMargins frame(1, 28, 1, 1);
  const QRect panelled(0, 32, 1280, 688);  // 1280×720 under a 32-pixel top panel
  const struct {
    const char* name;
    QSize content;
    QRect available;
    QSize client;
    bool scrolls;
    int preferredHeight = 0;
  } fits[] = {
      {"fits as it is", {640, 420}, panelled, {640, 420}, false},
      {"exactly the room there is", {640, 688 - 29}, panelled, {640, 659}, false},
      {"one pixel more scrolls", {640, 688 - 28}, panelled, {640 + 12, 659}, true},
      {"taller than the whole screen", {400, 2000}, QRect(0, 0, 800, 600), {412, 571}, true},
      {"a preferred height where there is room", {640, 420}, QRect(0, 0, 1280, 800), {640, 690}, false, 690},
      {"a preferred height without the room", {640, 420}, panelled, {640, 659}, false, 690},
      {"content taller than the preferred height scrolls", {640, 700}, QRect(0, 0, 1280, 800), {652, 690}, true, 690},
  };
  for (const auto& c : fits) {
    SCOPED_TRACE(c.name);
    const appkit::WindowFit fit = appkit::fitContentToArea(c.content, c.available, frame, 12, c.preferredHeight);
    EXPECT_EQ(fit.client, c.client);
    EXPECT_EQ(fit.scrolls, c.scrolls);
  }

  const struct {
    const char* name;
    QRect frame;
    QPoint place;
  } places[] = {
      {"inside stays", QRect(100, 100, 642, 500), QPoint(100, 100)},
      {"above the panel comes down", QRect(100, -70, 642, 500), QPoint(100, 32)},
      {"past the bottom goes up", QRect(100, 400, 642, 500), QPoint(100, 220)},
      {"past the right edge goes left", QRect(1000, 100, 642, 500), QPoint(638, 100)},
      {"taller than the area: the top wins", QRect(100, 100, 642, 800), QPoint(100, 32)},
      {"wider than the area: the left wins", QRect(100, 100, 1400, 300), QPoint(0, 100)},
  };
  for (const auto& c : places) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(appkit::keepFrameInside(c.frame, panelled), c.place);
  }
}

}  // namespace
}  // namespace marlo
