// The status item's surface on the offscreen platform (set by the test's environment), with a
// fake tray icon: starting and stopping, the popover's one close callback whatever closes it,
// placement, the reopen guard, the remote anchor's life, deferred focus and the context menu.
// Also the icon's pixels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPalette>
#include <QScreen>
#include <QTest>

#include <chrono>

#include "appkit/appkit_status_item_surface.h"
#include "appkit/popover_host.h"
#include "appkit/status_item_icon.h"
#include "foundation/log.h"
#include "status_item_test_support.h"

using namespace std::chrono_literals;

namespace appkit {
namespace {

using testing::FakeContextMenu;
using testing::FakeTrayState;
using testing::FakeWindowServer;

class StatusItemSurfaceTest : public ::testing::Test {
 protected:
  StatusItemSurfaceTest() { surface_ = makeSurface(); }

  std::unique_ptr<AppKitLiveStatusItemSurface> makeSurface() {
    auto content = std::make_unique<QWidget>();
    content->setFixedSize(330, 200);
    AppKitLiveStatusItemSurface::Environment env;
    env.tray = std::make_unique<testing::FakeTrayIcon>(tray_);
    env.windowServer = windows_;
    env.keyboardModifiers = [this] { return modifiers_; };
    env.cursorPosition = [this] { return cursor_; };
    env.clock = &clock_;
    auto surface = std::make_unique<AppKitLiveStatusItemSurface>(std::move(content), menu_, std::move(env));
    surface->installActions([this] { ++primaries_; }, [this] { ++contexts_; }, [this] { ++closes_; });
    return surface;
  }

  QRect screen() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};

  std::shared_ptr<FakeTrayState> tray_ = std::make_shared<FakeTrayState>();
  std::shared_ptr<FakeWindowServer> windows_ = std::make_shared<FakeWindowServer>();
  std::shared_ptr<FakeContextMenu> menu_ = std::make_shared<FakeContextMenu>();
  Qt::KeyboardModifiers modifiers_ = Qt::NoModifier;
  QPoint cursor_{300, 5};
  dispatch::ManualClock clock_;
  int primaries_ = 0;
  int contexts_ = 0;
  int closes_ = 0;
  std::unique_ptr<AppKitLiveStatusItemSurface> surface_;
};

// The bars in the palette's WindowText, each outlined in the opposite colour so the glyph reads on
// a panel of either kind; the design scales to any size.
TEST_F(StatusItemSurfaceTest, IconDrawsTheThreeBarsInTheWindowTextColourOutlinedInTheOpposite) {
  struct Case {
    QColor text, outline;
  };
  for (const Case& c : {Case{QColor(20, 20, 20), QColor(Qt::white)}, Case{QColor(250, 250, 250), QColor(Qt::black)}}) {
    SCOPED_TRACE(c.text.name().toStdString());
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::WindowText, c.text);
    QApplication::setPalette(palette);
    const QImage small = LiveStatusItemIcon::makeImage().pixmap(QSize(18, 18)).toImage();
    ASSERT_EQ(small.size(), QSize(18, 18));
    for (const QPoint p : {QPoint(4, 9), QPoint(9, 2), QPoint(14, 9)}) {
      EXPECT_EQ(small.pixelColor(p), c.text) << p.x() << "," << p.y();
    }
    // At 4 pixels a unit: fill inside, outline just outside a bar, nothing beyond it or between
    // the bars' outlines.
    const QImage image = LiveStatusItemIcon::makeImage().pixmap(QSize(72, 72)).toImage();
    EXPECT_EQ(image.pixelColor(16, 36), c.text);
    EXPECT_EQ(image.pixelColor(8, 36), c.outline);
    EXPECT_EQ(image.pixelColor(36, 4), c.outline);  // above the middle bar
    for (const QPoint p : {QPoint(5, 36), QPoint(25, 36), QPoint(26, 36), QPoint(16, 12), QPoint(56, 14)}) {
      EXPECT_EQ(image.pixelColor(p).alpha(), 0) << p.x() << "," << p.y();
    }
  }
}

TEST_F(StatusItemSurfaceTest, StartsOnlyWithATrayAndOnce) {
  // The real tray icon: the offscreen platform has no tray.
  {
    auto content = std::make_unique<QWidget>();
    AppKitLiveStatusItemSurface real(std::move(content), std::make_shared<FakeContextMenu>());
    EXPECT_FALSE(real.start());
    EXPECT_FALSE(real.presentMixer());
  }
  tray_->availability = TrayAvailability::none;
  EXPECT_FALSE(surface_->start());
  EXPECT_EQ(tray_->shows, 0);
  EXPECT_EQ(menu_->starts, 0);

  // xcb before a tray host exists: shown, with one line saying where the icon shows.
  auto log = std::make_shared<foundation::RecordingLogSink>();
  auto previous = foundation::setProcessLogSink(log);
  tray_->availability = TrayAvailability::awaitingHost;
  windows_->windows = {{kStatusWindowLevel, std::string(kStatusBarOwnerName), 7, QRectF(0, 0, 24, 24)}};
  EXPECT_TRUE(surface_->start());
  foundation::setProcessLogSink(previous);
  EXPECT_THAT(log->messages(), ::testing::ElementsAre(::testing::HasSubstr("GNOME with the AppIndicator extension")));
  EXPECT_EQ(tray_->shows, 1);
  EXPECT_EQ(tray_->toolTip, QStringLiteral("Marlo Live"));
  EXPECT_FALSE(tray_->icon.isNull());
  EXPECT_EQ(menu_->starts, 1);
  EXPECT_EQ(surface_->statusBarWindowNumbersBeforeStart(), std::set<std::uint32_t>{7});

  const int reads = windows_->reads;
  EXPECT_TRUE(surface_->start());  // already started: nothing is recorded again
  EXPECT_EQ(tray_->shows, 1);
  EXPECT_EQ(windows_->reads, reads);

  surface_->stop();
  EXPECT_EQ(tray_->hides, 1);
  EXPECT_EQ(menu_->stops, 1);
  EXPECT_TRUE(surface_->statusBarWindowNumbersBeforeStart().empty());
  surface_->stop();
  EXPECT_EQ(tray_->hides, 1);

  windows_->windows.clear();
  EXPECT_TRUE(surface_->start());  // a new icon, the windows recorded afresh
  EXPECT_EQ(tray_->shows, 2);
  EXPECT_TRUE(surface_->statusBarWindowNumbersBeforeStart().empty());
}

TEST_F(StatusItemSurfaceTest, EveryWayOfClosingRunsTheCloseActionOnce) {
  struct Closer {
    const char* name;
    std::function<void(AppKitLiveStatusItemSurface&)> close;
  };
  const std::vector<Closer> closers = {
      {"Escape", [](AppKitLiveStatusItemSurface& s) { QTest::keyClick(&s.popover(), Qt::Key_Escape); }},
      {"outside press",
       [](AppKitLiveStatusItemSurface& s) { QTest::mouseClick(&s.popover(), Qt::LeftButton, {}, QPoint(-20, -20)); }},
      {"closeMixer", [](AppKitLiveStatusItemSurface& s) { s.closeMixer(); }},
      {"stop", [](AppKitLiveStatusItemSurface& s) { s.stop(); }},
  };
  EXPECT_FALSE(surface_->presentMixer());  // not started
  for (const Closer& closer : closers) {
    closes_ = 0;
    ASSERT_TRUE(surface_->start());
    ASSERT_TRUE(surface_->presentMixer()) << closer.name;
    EXPECT_TRUE(surface_->presentMixer()) << closer.name;  // already shown
    EXPECT_EQ(surface_->popover().size(), QSize(330, 200)) << closer.name;
    closer.close(*surface_);
    EXPECT_FALSE(surface_->isMixerShown()) << closer.name;
    EXPECT_EQ(closes_, 1) << closer.name;
    surface_->closeMixer();
    surface_->stop();
    EXPECT_EQ(closes_, 1) << closer.name;
  }
}

TEST_F(StatusItemSurfaceTest, HangsBelowTheIconTheCursorOrTheScreenCorner) {
  ASSERT_TRUE(surface_->start());
  const QRect area = screen();
  const int right = area.x() + area.width() - 330;

  tray_->geometry = QRect(area.x() + 400, area.y(), 22, 24);  // XEmbed: the icon's place
  ASSERT_TRUE(surface_->presentMixer());
  EXPECT_EQ(surface_->popover().pos(), QPoint(area.x() + 411 - 165, area.y() + 24));
  surface_->closeMixer();
  tray_->geometry = QRect(area.x() + 100, area.y(), 22, 24);  // near the left edge: kept inside
  ASSERT_TRUE(surface_->presentMixer());
  EXPECT_EQ(surface_->popover().pos(), QPoint(area.x(), area.y() + 24));
  surface_->closeMixer();

  tray_->geometry = QRect();  // a StatusNotifierItem host says nothing
  ASSERT_TRUE(surface_->presentMixer());  // no click yet: the top-right corner
  EXPECT_EQ(surface_->popover().pos(), QPoint(right, area.y()));
  surface_->closeMixer();

  cursor_ = QPoint(area.x() + 300, area.y() + 5);
  tray_->activate(TrayActivation::trigger);  // the click records the cursor
  EXPECT_EQ(primaries_, 1);
  ASSERT_TRUE(surface_->presentMixer());
  EXPECT_EQ(surface_->popover().pos(), QPoint(area.x() + 300 - 165, area.y() + 6));
}

// An XEmbed icon that no tray has docked yet reports no place (Qt would say 0,0): the popover is
// not shown at a guess, and shows under the icon once it has its place. The tray-host wait
// follows the tray's availability.
TEST_F(StatusItemSurfaceTest, AnIconAwaitingItsPlaceIsNotPresentedAtAGuess) {
  tray_->availability = TrayAvailability::awaitingHost;
  EXPECT_FALSE(surface_->isAwaitingTrayHost()) << "not started";
  ASSERT_TRUE(surface_->start());
  EXPECT_TRUE(surface_->isAwaitingTrayHost());
  tray_->awaitingGeometry = true;
  EXPECT_FALSE(surface_->presentMixer());
  EXPECT_FALSE(surface_->isMixerShown());
  EXPECT_FALSE(surface_->popover().isVisible());
  EXPECT_EQ(closes_, 0);

  tray_->availability = TrayAvailability::ready;
  EXPECT_FALSE(surface_->isAwaitingTrayHost());
  const QRect area = screen();
  tray_->awaitingGeometry = false;
  tray_->geometry = QRect(area.x() + 400, area.y(), 22, 24);
  ASSERT_TRUE(surface_->presentMixer());
  EXPECT_EQ(surface_->popover().pos(), QPoint(area.x() + 411 - 165, area.y() + 24));
  surface_->stop();
  EXPECT_FALSE(surface_->isAwaitingTrayHost());
}

TEST_F(StatusItemSurfaceTest, ClicksMapToActionsAndAnOutsidePressIsNotEchoedBack) {
  ASSERT_TRUE(surface_->start());
  tray_->activate(TrayActivation::trigger);
  tray_->activate(TrayActivation::unknown);
  tray_->activate(TrayActivation::doubleClick);
  tray_->activate(TrayActivation::middleClick);
  EXPECT_EQ(primaries_, 2);
  tray_->activate(TrayActivation::context);
  modifiers_ = Qt::ControlModifier;
  tray_->activate(TrayActivation::trigger);
  modifiers_ = Qt::NoModifier;
  EXPECT_EQ(contexts_, 2);

  // The press outside that closed the popover reaches a StatusNotifierItem host, whose Activate
  // comes back at once: ignored, once.
  primaries_ = 0;
  ASSERT_TRUE(surface_->presentMixer());
  QTest::mouseClick(&surface_->popover(), Qt::LeftButton, {}, QPoint(-20, -20));
  ASSERT_FALSE(surface_->isMixerShown());
  clock_.advance(100ms);
  tray_->activate(TrayActivation::trigger);
  EXPECT_EQ(primaries_, 0);
  tray_->activate(TrayActivation::trigger);
  EXPECT_EQ(primaries_, 1);

  // Later than the guard, or after a close of another kind, a click counts.
  ASSERT_TRUE(surface_->presentMixer());
  QTest::mouseClick(&surface_->popover(), Qt::LeftButton, {}, QPoint(-20, -20));
  clock_.advance(AppKitLiveStatusItemSurface::kReopenGuard);
  tray_->activate(TrayActivation::trigger);
  EXPECT_EQ(primaries_, 2);
  ASSERT_TRUE(surface_->presentMixer());
  QTest::keyClick(&surface_->popover(), Qt::Key_Escape);
  tray_->activate(TrayActivation::trigger);
  EXPECT_EQ(primaries_, 3);
  // A press inside the popover closes nothing.
  ASSERT_TRUE(surface_->presentMixer());
  QTest::mouseClick(&surface_->popover(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_TRUE(surface_->isMixerShown());
}

TEST_F(StatusItemSurfaceTest, RemoteAnchorIsFoundOnceAndDroppedWhenThePopoverCloses) {
  const QRect area = screen();
  const QRectF display(area);
  windows_->screenList = {{1, display, display}};
  const auto statusWindow = [](std::int64_t number, QRectF frame) {
    return WindowInfo{kStatusWindowLevel, std::string(kStatusBarOwnerName), number, frame};
  };
  windows_->windows = {statusWindow(3, QRectF(area.x() + 10, area.y(), 22, 24))};  // before start
  ASSERT_TRUE(surface_->start());
  tray_->geometry = QRect(area.x() + 400, area.y(), 22, 24);
  windows_->windows.push_back(statusWindow(9, QRectF(area.x() + 200, area.y(), 22, 24)));

  ASSERT_TRUE(surface_->presentMixer());
  ASSERT_TRUE(surface_->remoteAnchor());
  EXPECT_EQ(*surface_->remoteAnchor(), QRect(area.x() + 200, area.y(), 22, 24));
  EXPECT_EQ(surface_->popover().pos(), QPoint(area.x() + 211 - 165, area.y() + 24));
  surface_->closeMixer();
  EXPECT_FALSE(surface_->remoteAnchor());

  // Found afresh at the next opening: the newer window wins; off every screen, none is used.
  windows_->windows.push_back(statusWindow(12, QRectF(area.x() + 250, area.y(), 23, 24)));
  ASSERT_TRUE(surface_->presentMixer());
  EXPECT_EQ(surface_->popover().pos(), QPoint(area.x() + 250 + 11 - 165, area.y() + 24));
  surface_->closeMixer();
  windows_->windows = {statusWindow(20, QRectF(area.x() - 5000, area.y(), 22, 24))};
  ASSERT_TRUE(surface_->presentMixer());
  EXPECT_FALSE(surface_->remoteAnchor());
  EXPECT_EQ(surface_->popover().pos(), QPoint(area.x() + 411 - 165, area.y() + 24));
  surface_->stop();
}

// The offscreen platform focuses a popup as it shows, so what is checked here is that the
// deferred focus lands on a live popover and is dropped once the surface is gone.
TEST_F(StatusItemSurfaceTest, DeferredFocusIsDroppedWithTheSurface) {
  surface_->focusMixer();  // not shown: nothing queued
  ASSERT_TRUE(surface_->start());
  ASSERT_TRUE(surface_->presentMixer());
  surface_->focusMixer();
  QApplication::processEvents();
  EXPECT_TRUE(surface_->isMixerShown());
  EXPECT_EQ(QGuiApplication::focusWindow(), surface_->popover().windowHandle());

  surface_->focusMixer();
  surface_.reset();
  QApplication::processEvents();
  EXPECT_EQ(closes_, 0);  // tearing the surface down is no close the application hears of
}

TEST_F(StatusItemSurfaceTest, ContextMenuPopsUpUnderTheIconAndTracksItsClose) {
  surface_->showContextMenu();
  EXPECT_FALSE(menu_->menu().isVisible());  // not started
  ASSERT_TRUE(surface_->start());
  const QRect area = screen();
  tray_->geometry = QRect(area.x() + 400, area.y(), 22, 24);
  surface_->showContextMenu();
  EXPECT_TRUE(menu_->menu().isVisible());
  EXPECT_TRUE(surface_->isContextMenuShown());
  EXPECT_EQ(menu_->menu().pos().y(), area.y() + 24);
  menu_->menu().hide();
  EXPECT_FALSE(surface_->isContextMenuShown());
}

}  // namespace
}  // namespace appkit
