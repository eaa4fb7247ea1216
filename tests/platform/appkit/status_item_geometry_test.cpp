// The status item's pure parts: the remote-anchor search, the conversion to toolkit coordinates,
// the choice of anchor, the popover's placement and what a tray click means.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "appkit/popover_placement.h"
#include "appkit/status_bar_windows.h"
#include "appkit/tray_icon.h"

namespace appkit {

void PrintTo(const LiveStatusBarWindow& w, std::ostream* os) {
  *os << "#" << w.number << " " << w.frame.x() << "," << w.frame.y() << " " << w.frame.width() << "x" << w.frame.height();
}

namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

class ListedWindows final : public WindowServer {
 public:
  std::optional<std::vector<WindowInfo>> windows;
  std::vector<ScreenInfo> screenList;
  std::optional<std::vector<WindowInfo>> onScreenWindows() const override { return windows; }
  std::vector<ScreenInfo> screens() const override { return screenList; }
};

WindowInfo statusWindow(std::int64_t number, QRectF bounds) {
  return {kStatusWindowLevel, std::string(kStatusBarOwnerName), number, bounds};
}

TEST(StatusBarWindows, KeepsOnlyStatusLevelWindowsOfTheStatusBarOwnerBetween20And60High) {
  ListedWindows server;
  EXPECT_TRUE(statusBarWindows(server).empty());  // the list cannot be read
  WindowInfo otherLevel = statusWindow(3, {0, 0, 24, 24});
  otherLevel.layer = 24;
  WindowInfo otherOwner = statusWindow(4, {0, 0, 24, 24});
  otherOwner.ownerName = "Dock";
  WindowInfo noBounds = statusWindow(5, {});
  noBounds.bounds.reset();
  server.windows = std::vector<WindowInfo>{
      statusWindow(10, {0, 0, 24, 19.5}),
      statusWindow(11, {0, 0, 24, 20}),
      statusWindow(12, {0, 0, 24, 60}),
      statusWindow(13, {0, 0, 24, 60.5}),
      otherLevel,
      otherOwner,
      noBounds,
      statusWindow(-1, {0, 0, 24, 24}),
      statusWindow(std::int64_t{std::numeric_limits<std::uint32_t>::max()} + 1, {0, 0, 24, 24}),
      statusWindow(std::numeric_limits<std::uint32_t>::max(), {0, 0, 24, 24}),
  };
  EXPECT_THAT(statusBarWindows(server),
              ElementsAre(LiveStatusBarWindow{11, {0, 0, 24, 20}}, LiveStatusBarWindow{12, {0, 0, 24, 60}},
                          LiveStatusBarWindow{std::numeric_limits<std::uint32_t>::max(), {0, 0, 24, 24}}));
}

TEST(RemoteStatusItemAnchor, TakesTheNewestNewWindowOfTheButtonsWidth) {
  struct Case {
    const char* name;
    std::vector<LiveStatusBarWindow> windows;
    std::set<std::uint32_t> before;
    std::optional<std::uint32_t> expected;
  };
  const double button = 24;
  const std::vector<Case> cases = {
      {"none listed", {}, {}, std::nullopt},
      {"2 wider", {{5, {0, 0, 26, 24}}}, {}, std::nullopt},
      {"2 narrower", {{5, {0, 0, 22, 24}}}, {}, std::nullopt},
      {"1.9 wider", {{5, {0, 0, 25.9, 24}}}, {}, 5},
      {"1.9 narrower", {{5, {0, 0, 22.1, 24}}}, {}, 5},
      {"existed before start", {{5, {0, 0, 24, 24}}}, {5}, std::nullopt},
      {"greatest number", {{5, {0, 0, 24, 24}}, {9, {30, 0, 24, 24}}, {7, {60, 0, 24, 24}}}, {}, 9},
      {"greatest among new ones", {{5, {0, 0, 24, 24}}, {9, {30, 0, 24, 24}}}, {9}, 5},
  };
  for (const Case& c : cases) {
    const auto found = remoteStatusItemAnchor(c.windows, c.before, button);
    EXPECT_EQ(found ? std::optional(found->number) : std::nullopt, c.expected) << c.name;
  }
  // Equal numbers: the first in list order.
  const auto first = remoteStatusItemAnchor({{8, {0, 0, 24, 24}}, {8, {100, 0, 24, 24}}}, {}, button);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame.x(), 0);
}

TEST(AppKitFrame, ConvertsThroughTheDisplayHoldingTheMidpoint) {
  // The main display, and a second one to its right whose top is 200 above the main one's.
  const ScreenInfo main{1, {0, 0, 1440, 900}, {0, 0, 1440, 900}};
  const ScreenInfo second{2, {1440, 20, 1920, 1080}, {1440, -200, 1920, 1080}};
  const ScreenInfo unnumbered{std::nullopt, {0, 0, 4000, 4000}, {-100, -1000, 4000, 4000}};
  const std::vector<ScreenInfo> screens = {unnumbered, main, second};

  // A status-bar window at the top of each display lands at the top of its screen frame.
  EXPECT_THAT(appKitFrame({1300, 0, 30, 24}, screens), Optional(QRectF(1300, 876, 30, 24)));
  EXPECT_THAT(appKitFrame({2000, -200, 30, 24}, screens), Optional(QRectF(2000, 1076, 30, 24)));
  // A midpoint on a shared edge belongs to the display whose minimum edge it is (frames told
  // apart on purpose).
  const std::vector<ScreenInfo> apart = {{1, {0, 0, 100, 100}, {0, 0, 100, 100}}, {2, {500, 500, 100, 100}, {100, 0, 100, 100}}};
  EXPECT_THAT(appKitFrame({85, 10, 30, 20}, apart), Optional(QRectF(485, 570, 30, 20)));
  EXPECT_THAT(appKitFrame({84, 10, 30, 20}, apart), Optional(QRectF(84, 70, 30, 20)));
  // On no display (the unnumbered screen does not count).
  EXPECT_EQ(appKitFrame({5000, 0, 30, 24}, screens), std::nullopt);
  EXPECT_EQ(appKitFrame({0, 0, 30, 24}, {}), std::nullopt);
}

TEST(PopoverAnchor, RemoteWindowThenTrayGeometryThenCursorThenScreenCorner) {
  const QRect available(0, 28, 1280, 772);
  const QRect tray(1257, 1, 22, 24);
  const QRect remote(1200, 0, 24, 24);
  EXPECT_EQ(choosePopoverAnchor(remote, tray, QPoint(5, 5), available), (PopoverAnchor{remote, PopoverAnchorSource::remoteWindow}));
  EXPECT_EQ(choosePopoverAnchor(std::nullopt, tray, QPoint(5, 5), available), (PopoverAnchor{tray, PopoverAnchorSource::trayGeometry}));
  // StatusNotifierItem hosts give an empty geometry.
  EXPECT_EQ(choosePopoverAnchor(std::nullopt, QRect(), QPoint(700, 10), available),
            (PopoverAnchor{QRect(700, 10, 1, 1), PopoverAnchorSource::cursor}));
  EXPECT_EQ(choosePopoverAnchor(std::nullopt, QRect(40, 40, 0, 0), QPoint(700, 10), available).source,
            PopoverAnchorSource::cursor);
  EXPECT_EQ(choosePopoverAnchor(std::nullopt, QRect(), std::nullopt, available),
            (PopoverAnchor{QRect(1279, 28, 1, 0), PopoverAnchorSource::screenCorner}));
}

TEST(PopoverPlacement, BelowAndCentredAboveInTheLowerHalfAlwaysInside) {
  struct Case {
    const char* name;
    QSize size;
    QRect anchor;
    QRect available;
    QRect expected;
  };
  const QRect screen(0, 0, 1280, 800);
  const std::vector<Case> cases = {
      {"top panel, middle", {330, 200}, {600, 0, 22, 24}, screen, {446, 24, 330, 200}},
      {"top panel, right edge", {330, 200}, {1257, 1, 22, 24}, screen, {950, 25, 330, 200}},
      {"top panel, left edge", {330, 200}, {2, 1, 22, 24}, screen, {0, 25, 330, 200}},
      {"bottom panel", {330, 200}, {600, 776, 22, 24}, {0, 0, 1280, 776}, {446, 576, 330, 200}},
      {"bottom panel, right edge", {330, 200}, {1257, 776, 22, 24}, {0, 0, 1280, 776}, {950, 576, 330, 200}},
      {"cursor", {330, 200}, {700, 10, 1, 1}, screen, {535, 11, 330, 200}},
      {"screen corner under a top strut", {330, 200}, {1279, 28, 1, 0}, {0, 28, 1280, 772}, {950, 28, 330, 200}},
      {"second screen", {330, 200}, {1900, 0, 22, 24}, {1280, 0, 1920, 1080}, {1746, 24, 330, 200}},
      {"larger than the screen", {2000, 900}, {600, 0, 22, 24}, screen, {0, 0, 2000, 900}},
  };
  for (const Case& c : cases) EXPECT_EQ(placePopover(c.size, c.anchor, c.available), c.expected) << c.name;
}

TEST(TrayClick, ContextReasonOrCtrlIsContextDoubleAndMiddleDoNothing) {
  struct Case {
    TrayActivation reason;
    Qt::KeyboardModifiers modifiers;
    TrayClick expected;
  };
  const std::vector<Case> cases = {
      {TrayActivation::trigger, Qt::NoModifier, TrayClick::primary},
      {TrayActivation::unknown, Qt::NoModifier, TrayClick::primary},
      {TrayActivation::trigger, Qt::ShiftModifier | Qt::AltModifier, TrayClick::primary},
      {TrayActivation::trigger, Qt::ControlModifier, TrayClick::context},
      {TrayActivation::unknown, Qt::ControlModifier | Qt::ShiftModifier, TrayClick::context},
      {TrayActivation::context, Qt::NoModifier, TrayClick::context},
      {TrayActivation::context, Qt::ControlModifier, TrayClick::context},
      {TrayActivation::doubleClick, Qt::NoModifier, TrayClick::none},
      {TrayActivation::middleClick, Qt::ControlModifier, TrayClick::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyTrayClick(c.reason, c.modifiers), c.expected)
        << "reason " << static_cast<int>(c.reason) << " modifiers " << c.modifiers.toInt();
  }
}

}  // namespace
}  // namespace appkit
