// The right press on the icon while the popover is open, on the offscreen platform with a fake
// tray icon: the popover takes the press (a popup takes every press) and closes, and the press
// still opens the context menu, once, after the close. Other presses outside close it only.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>

#include "appkit/appkit_status_item_surface.h"
#include "appkit/popover_host.h"
#include "status_item_test_support.h"

namespace appkit {
namespace {

TEST(StatusItemContextPress, ARightPressOnTheIconWithThePopoverOpenOpensTheMenuAfterTheClose) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect icon(area.x() + 400, area.y(), 22, 24);

  struct Case {
    const char* name;
    Qt::MouseButton button;
    QPoint global;  // where the press lands
    int contexts;
  };
  const Case cases[] = {
      {"right press on the icon", Qt::RightButton, icon.center(), 1},
      {"right press elsewhere", Qt::RightButton, icon.center() + QPoint(0, 300), 0},
      {"left press on the icon", Qt::LeftButton, icon.center(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tray = std::make_shared<testing::FakeTrayState>();
    tray->geometry = icon;
    auto content = std::make_unique<QWidget>();
    content->setFixedSize(330, 200);
    AppKitLiveStatusItemSurface::Environment env;
    env.tray = std::make_unique<testing::FakeTrayIcon>(tray);
    env.windowServer = std::make_shared<testing::FakeWindowServer>();
    env.cursorPosition = [&] { return c.global; };
    AppKitLiveStatusItemSurface surface(std::move(content), std::make_shared<testing::FakeContextMenu>(), std::move(env));
    std::vector<std::string> journal;
    surface.installActions([&] { journal.push_back("primary"); },
                           [&] { journal.push_back(surface.isMixerShown() ? "context (popover open)" : "context"); },
                           [&] { journal.push_back("closed"); });
    ASSERT_TRUE(surface.start());
    ASSERT_TRUE(surface.presentMixer());

    PopoverHost& popover = surface.popover();
    QTest::mousePress(&popover, c.button, {}, popover.mapFromGlobal(c.global));
    EXPECT_FALSE(surface.isMixerShown());
    QApplication::processEvents();
    std::vector<std::string> expected{"closed"};
    if (c.contexts) expected.push_back("context");
    EXPECT_EQ(journal, expected);
    QApplication::processEvents();
    EXPECT_EQ(journal, expected) << "once";
    surface.stop();
  }
}

}  // namespace
}  // namespace appkit
