// The setup and settings windows on small screens (offscreen-small-screens.json: 1280×800,
// 1280×720 and 800×600 side by side, with window decorations): each window's frame inside the
// screen's available geometry with its title bar on screen, as tall as its content (setup: 690)
// where the screen allows it, and every part of the content reachable by scrolling where it does
// not. Each window again on one screen at a time, at scale factors 1 and 2 (QT_SCALE_FACTOR, as a
// user sets it): its frame inside the available area (setup's centred there), every part of the
// content reachable. Then the rule itself against a screen with a top panel, which the offscreen platform
// cannot give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>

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

// The two fixture tests repeat on each screen for each of these languages, since the length of a
// translated text decides where it wraps and so how tall the content is.
constexpr LiveInterfaceLanguage kLanguages[] = {LiveInterfaceLanguage::en, LiveInterfaceLanguage::fr,
                                                LiveInterfaceLanguage::es};

// Gives each test its own QApplication on three screens. The platform and its screen file have to
// be set in the environment before the test starts, as nothing here selects them. Widgets made in
// a test body are locals there, so they are destroyed before app_.
class WindowFitTest : public testing::Test {
 protected:
  // Stops the test when the screen file was not loaded. The tests loop over whatever screens()
  // returns, so with a single default screen they could pass without ever trying a small one.
  void SetUp() override { ASSERT_EQ(QGuiApplication::screens().size(), 3u); }

  // Runs several rounds because handling one round of events can post another: a layout pass may
  // ask for a resize, which in turn asks for a new layout. It does not wait for time to pass, so
  // work held by a ManualExecutor has to be run before this.
  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  // The frame inside the available geometry, the client as tall as the content (or as its
  // preferred height) or scrolling to all of it, and no text cut.
  static void expectFitted(appkit::ScreenFittedWindow& window, const QScreen& screen) {
    // availableGeometry() leaves out panels and docks. frameGeometry() includes the window's
    // decorations, while geometry(), height() and width() describe the client area alone; the
    // checks below depend on that difference.
    const QRect available = screen.availableGeometry();
    const QRect frame = window.frameGeometry();
    EXPECT_TRUE(available.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                           << frame.height() << " on " << screen.name().toStdString();
    // If the two tops were equal the window would have no decorations, and the containment check
    // above would say nothing about a title bar.
    EXPECT_GT(window.geometry().top(), frame.top()) << "the title bar is part of the frame";
    const QSize content = window.contentSize();
    QScrollBar* bar = window.scrollArea()->verticalScrollBar();
    const int viewport = window.scrollArea()->viewport()->height();
    // A preferred height of 0 means that the window has none, and the content's own height is then
    // the target.
    const int wanted = window.preferredHeight() > 0 ? window.preferredHeight() : content.height();
    // The frame's height less the client's is what the decorations take, so the left side is the
    // height of the frame the window would like. With decorations of 29 pixels, for example, a
    // wanted client of 690 needs 719: that fits in 720 but not in 600.
    if (frame.height() - window.height() + wanted <= available.height()) {
      EXPECT_EQ(window.height(), wanted) << "its own height where the screen allows it";
      // A window can have its full wanted height and still scroll, when its content is taller than
      // the preferred height. The bar must be without a range only when the content fits.
      if (content.height() <= wanted) {
        EXPECT_EQ(bar->maximum(), 0);
      }
    } else {
      EXPECT_EQ(frame.height(), available.height()) << "the whole height the screen has";
      // The bar's maximum is the furthest the content can be moved up, so adding the viewport's
      // height gives the lowest content line that can be shown.
      EXPECT_GE(bar->maximum() + viewport, content.height()) << "the bottom of the content is reachable";
      // Equal widths mean that the window grew by the width of the bar; otherwise the bar would
      // take its room from the content.
      EXPECT_EQ(window.scrollArea()->viewport()->width(), content.width()) << "the scroll bar beside the content";
    }
    EXPECT_THAT(appkit::clippedTexts(*window.content()), IsEmpty());
  }

  // QApplication keeps a reference to argc and uses argv for as long as it lives. These three are
  // therefore declared before app_, which makes them outlive it.
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
  // Holds the work given to it until runPending() is called, so the test decides when the
  // coordinator or the store moves on.
  dispatch::ManualExecutor main_;
};

// Builds the whole setup flow anew for each pair of language and screen, nine in all, and lets the
// coordinator open the window itself instead of showing a view directly.
TEST_F(WindowFitTest, SetupFitsEachScreenWithItsTitleBarOnScreen) {
  for (const LiveInterfaceLanguage language : kLanguages) {
    for (QScreen* screen : QGuiApplication::screens()) {
      SCOPED_TRACE(std::string(rawValue(language)) + " on " + screen->name().toStdString());
      auto defaults = foundation::UserDefaults::inMemory();
      FakeSetupAnalytics analytics;
      analytics.known = LiveAnalyticsPolicy::consentRequired;  // the tallest content: the privacy section too
      fakes::RecordingLiveTelemetry telemetry;
      LiveSetupActions actions;
      // Does nothing with its argument, so the test starts no real request for system audio.
      actions.requestSystemAudio = [](auto) {};
      auto coordinator = std::make_shared<LiveSetupCoordinator>(
          std::make_shared<UserDefaultsLiveSetupPersistence>(*defaults), analytics, std::move(actions), telemetry, main_);
      auto controller = std::make_shared<LiveSetupWindowController>(
          coordinator, std::make_shared<LiveSetupApplicationMode>(), appStrings(language), std::nullopt);
      // The controller is built from the coordinator, so the coordinator can only be given its
      // presenter afterwards. This has to come before start(), which is expected to bring up the
      // window.
      coordinator->setWindowPresenter(controller);
      // The window is expected on the screen that holds the cursor, so the cursor is moved before
      // start(). Moved later, it could not influence the first placement.
      QCursor::setPos(screen->geometry().center());
      coordinator->start();
      // First the executor's work, which leads to the window being shown, then Qt's events, which
      // lay it out. In the other order the checks would see a window without its final size.
      main_.runPending();
      settle();
      auto* window = dynamic_cast<appkit::ScreenFittedWindow*>(controller->window());
      ASSERT_NE(window, nullptr);
      ASSERT_TRUE(window->isVisible());
      EXPECT_EQ(window->screen(), screen);
      // The content keeps its design width on the 800-pixel screen too, where a vertical scroll
      // bar is needed; the bar must not squeeze it.
      EXPECT_EQ(window->content()->width(), kLiveSetupViewWidth);
      expectFitted(*window, *screen);
      // 690 high where the screen has room for that and the title bar (not on 800×600), as
      // tall as the screen allows below that.
      const int decorations = window->frameGeometry().height() - window->height();
      // The decorations are measured on the window itself. For the 720-pixel screen to come
      // through here, they may take at most 720 - 690 = 30 pixels.
      if (screen->availableGeometry().height() >= kLiveSetupWindowHeight + decorations) {
        EXPECT_EQ(window->height(), kLiveSetupWindowHeight);
      } else {
        // Names the one screen that may be too low, so that thicker decorations or a taller window
        // cannot quietly move another screen into this branch.
        EXPECT_EQ(screen->name(), "800x600");
        EXPECT_EQ(window->frameGeometry().height(), screen->availableGeometry().height());
      }
    }
  }
}

// Checks each window twice: as first shown, and after a published state has made its content
// taller while it is open.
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
      // The window is declared after the store, the opener and the strings its view is built with,
      // so it is destroyed before them.
      auto window = makeLiveSettingsWindow(
          std::make_unique<LiveSettingsView>(store,
                                             LiveSettingsFooter{"Marlo Live 1.4.2 (142)", "https://marlo.example/terms",
                                                                "https://marlo.example/privacy"},
                                             opener, strings),
          strings);
      auto* fitted = dynamic_cast<appkit::ScreenFittedWindow*>(window.get());
      ASSERT_NE(fitted, nullptr);
      // As with setup, the cursor picks the screen and has to be there before present().
      QCursor::setPos(screen->geometry().center());
      AppKitLiveSettingsWindowSurface surface(window.get());
      ASSERT_TRUE(surface.present());
      settle();
      EXPECT_EQ(fitted->currentScreen(), screen);
      expectFitted(*fitted, *screen);
      const int before = fitted->contentSize().height();

      // The reset note makes the content taller: the window follows, still on the screen.
      state.didResetChunkLearningWhileLive = true;
      // The store was built on main_, so the executor is run before Qt's events here too; only
      // then can the view have its new content and the window its new size.
      store.publish(state);
      main_.runPending();
      settle();
      // Shows that the note really added height. Without this the second fit check could pass on a
      // window that had not changed.
      EXPECT_GT(fitted->contentSize().height(), before);
      expectFitted(*fitted, *screen);
    }
  }
}

// One screen of the size given at the scale factor given, for one QApplication: the platform and
// the factor are read when the application starts, so each screen gets an application of its own.
class ScaledScreen {
 public:
  // The old values are saved in the initialisers, before the body overwrites them. The body then
  // writes the screen file, sets both variables and creates the application last, because a change
  // to the environment after that would have no effect.
  ScaledScreen(QSize size, int scale) : saved_(save("QT_QPA_PLATFORM")), savedScale_(save("QT_SCALE_FACTOR")) {
    const std::string config = dir_.filePath(QStringLiteral("screen.json")).toStdString();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the application reads it. The file's own "dpr" stays at 1, which leaves
    // QT_SCALE_FACTOR as the only scaling.
    std::ofstream(config) << R"({"windowFrameMargins": true, "screens": [{"name": "screen", "x": 0, "y": 0, "width": )"
                          << size.width() << R"(, "height": )" << size.height()
                          << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    setenv("QT_SCALE_FACTOR", std::to_string(scale).c_str(), 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  ~ScaledScreen() {
    // The application goes first, while its settings still hold. Restoring the variables lets
    // later tests start on the platform the test run was given.
    app_.reset();
    restore("QT_QPA_PLATFORM", saved_);
    restore("QT_SCALE_FACTOR", savedScale_);
  }

 private:
  static std::optional<std::string> save(const char* name) {
    // The text is copied at once, since a later setenv() may invalidate the pointer getenv()
    // returned. An unset variable becomes nullopt, which keeps it apart from one set to an empty
    // text.
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  std::optional<std::string> saved_;
  std::optional<std::string> savedScale_;
  QTemporaryDir dir_;
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  // A pointer, so that the application can be created in the constructor's body once the variables
  // are set, and destroyed before they are restored.
  std::unique_ptr<QApplication> app_;
};

// The frame inside the available area, centred there (to the pixel that halving leaves) when
// asked, the title bar part of it, and every part of the content reachable by scrolling.
void expectInsideAndReachable(appkit::ScreenFittedWindow& window, const QRect& available, bool centred) {
  const QRect frame = window.frameGeometry();
  SCOPED_TRACE("frame " + std::to_string(frame.x()) + "," + std::to_string(frame.y()) + " " +
               std::to_string(frame.width()) + "x" + std::to_string(frame.height()));
  EXPECT_TRUE(available.contains(frame));
  EXPECT_GT(window.geometry().top(), frame.top()) << "the title bar is part of the frame";
  const int left = frame.x() - available.x();
  // Adds position and width instead of using QRect::right(), which is one less than the true edge.
  // A frame 399 wide in an area 400 wide then leaves 0 and 1, the difference of one that is
  // allowed below.
  const int right = available.x() + available.width() - (frame.x() + frame.width());
  const int top = frame.y() - available.y();
  const int bottom = available.y() + available.height() - (frame.y() + frame.height());
  if (centred) {
    EXPECT_LE(std::abs(left - right), 1) << "centred across: " << left << " left, " << right << " right";
    EXPECT_LE(std::abs(top - bottom), 1) << "centred down: " << top << " above, " << bottom << " below";
  }
  QScrollArea& scroll = *window.scrollArea();
  const QSize content = window.content()->size();
  EXPECT_GE(scroll.verticalScrollBar()->maximum() + scroll.viewport()->height(), content.height());
  EXPECT_GE(scroll.horizontalScrollBar()->maximum() + scroll.viewport()->width(), content.width());
  // The content may be laid out narrower than it prefers, but not below its minimum; otherwise the
  // width check above could pass on squeezed content.
  EXPECT_GE(content.width(), window.content()->minimumWidth());
}

// A plain TEST, because the fixture would already own a QApplication and a process can have only
// one at a time. Each row makes its own and destroys it before the next.
TEST(WindowFitAtScale, SetupAndSettingsStayInsideTheAvailableAreaAtScaleOneAndTwoSetupCentred) {
  const struct {
    QSize screen;
    int scale;
  } screens[] = {
      {{800, 600}, 1}, {{1024, 600}, 1}, {{1280, 800}, 1}, {{800, 600}, 2},
      {{1024, 600}, 2}, {{1280, 800}, 2}, {{1920, 1080}, 2},
  };
  for (const auto& row : screens) {
    SCOPED_TRACE(std::to_string(row.screen.width()) + "x" + std::to_string(row.screen.height()) + " at scale " +
                 std::to_string(row.scale));
    // Declared first in the row, so it is destroyed last: no widget of this row outlives its
    // application.
    ScaledScreen scaled(row.screen, row.scale);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // Qt reports sizes in logical pixels, so 1920×1080 at scale 2 has to appear as 960×540, and
    // 800×600 as 400×300. If the factor were ignored, the rows at scale 2 would only repeat larger
    // screens.
    ASSERT_EQ(screen->geometry().size(), row.screen / row.scale) << "the factor applies";
    const QRect available = screen->availableGeometry();
    QCursor::setPos(available.center());
    dispatch::ManualExecutor main;
    const LiveStrings strings = appStrings(LiveInterfaceLanguage::fr);

    auto defaults = foundation::UserDefaults::inMemory();
    FakeSetupAnalytics analytics;
    analytics.known = LiveAnalyticsPolicy::consentRequired;
    fakes::RecordingLiveTelemetry telemetry;
    LiveSetupActions actions;
    actions.requestSystemAudio = [](auto) {};
    auto coordinator = std::make_shared<LiveSetupCoordinator>(
        std::make_shared<UserDefaultsLiveSetupPersistence>(*defaults), analytics, std::move(actions), telemetry, main);
    auto controller = std::make_shared<LiveSetupWindowController>(
        coordinator, std::make_shared<LiveSetupApplicationMode>(), strings, std::nullopt);
    coordinator->setWindowPresenter(controller);
    coordinator->start();
    main.runPending();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    auto* setup = dynamic_cast<appkit::ScreenFittedWindow*>(controller->window());
    ASSERT_NE(setup, nullptr);
    {
      SCOPED_TRACE("setup");
      expectInsideAndReachable(*setup, available, true);
    }

    LiveSettingsViewState state;
    state.separationType = LiveSeparationType::fourStems;
    LiveSettingsPreviewStore store(main, state);
    RecordingWorkspaceOpener opener;
    auto window = makeLiveSettingsWindow(
        std::make_unique<LiveSettingsView>(
            store, LiveSettingsFooter{"Marlo Live 1.4.2 (142)", "https://marlo.example/terms", "https://marlo.example/privacy"},
            opener, strings),
        strings);
    AppKitLiveSettingsWindowSurface surface(window.get());
    ASSERT_TRUE(surface.present());
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    {
      SCOPED_TRACE("settings");
      // Centred with its client when built (its decorations are not known before it shows).
      expectInsideAndReachable(*dynamic_cast<appkit::ScreenFittedWindow*>(window.get()), available, false);
    }
    window.reset();
    // Clears the coordinator's presenter before the controller is let go, so the setup window is
    // taken down while the application still exists.
    coordinator->setWindowPresenter({});
    controller.reset();
  }
}

// Calls the two geometry functions with plain numbers, so it needs neither a screen nor a
// QApplication.
TEST(WindowFitRule, FitsTheContentInTheAvailableAreaWithTheTitleBarOnScreen) {
  // In the order left, top, right, bottom: the frame adds 2 pixels across and 29 down. Under the
  // panel, 1280×688 thus leaves a client of at most 1278×659.
  const QMargins frame(1, 28, 1, 1);
  const QRect panelled(0, 32, 1280, 688);  // 1280×720 under a 32-pixel top panel
  // The client is the content plus 12 pixels of width when it scrolls down, cut to the room there
  // is. On 800×600 the height stops at 600 - 29 = 571. On 1280×800 there is room for 771, yet a
  // content of 700 with a preferred height of 690 gets 690 and scrolls.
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
    // Each content in this table is narrower than its area, even with the vertical bar beside it,
    // so none may scroll across.
    EXPECT_FALSE(fit.scrollsHorizontally);
  }

  // Screens narrower than the content, as 1280×800 and 800×600 are at scale 2 (640×400 and
  // 400×300): never wider than the room; a content that can be narrower is laid out narrower
  // (taller: 640·420 / width), one that cannot scrolls across.
  const auto reflowing = [](int width) { return 640 * 420 / width; };
  // The extent reads as preferred width, least width and height at a given width. An area 641 wide
  // leaves 639, one short of 640, so the content scrolls across and the client gets 12 more pixels
  // of height: 312. In an area 602 wide the client is 600, and 268800 / 600 = 448 fits; with only
  // 371 of height it scrolls down, and beside the bar 588 is still above the minimum of 400.
  const struct {
    const char* name;
    appkit::ContentExtent content;
    QRect available;
    QSize client;
    bool scrolls;
    bool scrollsHorizontally;
    int preferredHeight = 0;
  } narrow[] = {
      {"a fixed width one pixel too wide", {640, 640, [](int) { return 300; }}, QRect(0, 0, 641, 800), {639, 300 + 12},
       false, true},
      {"a fixed width beside its scroll bar", {640, 640, [](int) { return 700; }}, QRect(0, 0, 640, 400), {638, 371},
       true, true, 690},
      {"a fixed width on a quarter of the room", {640, 640, [](int) { return 700; }}, QRect(0, 0, 400, 300), {398, 271},
       true, true, 690},
      {"narrower content fits without scrolling", {640, 400, reflowing}, QRect(0, 0, 602, 800), {600, 448}, false,
       false},
      {"narrower content beside its scroll bar", {640, 400, reflowing}, QRect(0, 0, 602, 400), {600, 371}, true, false},
      {"down to its minimum, then across", {640, 500, reflowing}, QRect(0, 0, 400, 300), {398, 271}, true, true},
  };
  for (const auto& c : narrow) {
    SCOPED_TRACE(c.name);
    const appkit::WindowFit fit = appkit::fitContentToArea(c.content, c.available, frame, 12, c.preferredHeight);
    EXPECT_EQ(fit.client, c.client);
    EXPECT_EQ(fit.scrolls, c.scrolls);
    EXPECT_EQ(fit.scrollsHorizontally, c.scrollsHorizontally);
  }

  // The panelled area runs from y 32 to 720 and from x 0 to 1280. A frame 500 high at y 400 would
  // end at 900, so it moves up to 720 - 500 = 220; one 642 wide at x 1000 moves left to 1280 - 642
  // = 638. When a frame is larger than the area, its top left corner is kept, because the title
  // bar is there.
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
