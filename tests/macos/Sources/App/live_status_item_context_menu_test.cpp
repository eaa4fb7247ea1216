// The context menu and the developer shortcut on the offscreen platform (set by the test's
// environment), then the whole status item with a fake tray. Grabs go to build/ui-shots/ for a
// person to look at; nothing compares them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <map>
#include <string>
#include <vector>

#include "App/LiveStatusItemContextMenu.h"
#include "App/LiveStatusItemController.h"
#include "Localization/LiveStrings.h"
#include "Views/LiveMenuPreviewStore.h"
#include "Views/LiveMenuView.h"
#include "appkit/appkit_status_item_surface.h"
#include "appkit/live_application.h"
#include "appkit/popover_host.h"
#include "appkit/switch_button.h"
#include "dispatch/manual_executor.h"
#include "status_item_test_support.h"

using ::testing::ElementsAre;

namespace marlo {
namespace {

// The directory macro has to be a string literal, because the path is built by joining adjacent
// literals. mkpath() also succeeds when the directory already exists, so tests can save shots in
// any order.
void saveShot(QWidget& widget, const char* name) {
  QDir().mkpath(QStringLiteral(SV_UI_SHOTS_DIR));
  widget.grab().save(QStringLiteral(SV_UI_SHOTS_DIR "/") + QLatin1String(name));
}

// The scan code decides when there is one, and the key counts when it is 0. So 40 with Key_E
// toggles, 26 with Key_D does not, and 0 with Key_D does. Keypad and group switch bits are
// ignored, while Alt or Meta spoils the chord.
TEST(DeveloperShortcut, ExactlyShiftCtrlOnTheDKey) {
  struct Case {
    const char* name;
    std::uint32_t scanCode;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool autoRepeat;
    bool toggles;
  };
  const Qt::KeyboardModifiers shiftCtrl = Qt::ShiftModifier | Qt::ControlModifier;
  const std::vector<Case> cases = {
      {"Shift+Ctrl+D", 40, Qt::Key_D, shiftCtrl, false, true},
      {"synthetic, no scan code", 0, Qt::Key_D, shiftCtrl, false, true},
      {"keypad and group switch do not matter", 40, Qt::Key_D, shiftCtrl | Qt::KeypadModifier | Qt::GroupSwitchModifier, false, true},
      {"the physical key on another layout", 40, Qt::Key_E, shiftCtrl, false, true},
      {"another key where D is on this layout", 26, Qt::Key_D, shiftCtrl, false, false},
      {"with Alt", 40, Qt::Key_D, shiftCtrl | Qt::AltModifier, false, false},
      {"with Meta", 40, Qt::Key_D, shiftCtrl | Qt::MetaModifier, false, false},
      {"Ctrl+D", 40, Qt::Key_D, Qt::ControlModifier, false, false},
      {"Shift+D", 40, Qt::Key_D, Qt::ShiftModifier, false, false},
      {"auto-repeat", 40, Qt::Key_D, shiftCtrl, true, false},
      {"another key", 0, Qt::Key_F, shiftCtrl, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDeveloperToggle(c.scanCode, c.key, c.modifiers, c.autoRepeat), c.toggles) << c.name;
  }
}

// canCheck is what the menu reads to enable its check item; checks counts how often that item was
// chosen.
class FakeUpdater final : public updater::Updater {
 public:
  bool canCheck = false;
  int checks = 0;
  bool canCheckForUpdates() const override { return canCheck; }
  void checkForUpdates() override { ++checks; }
};

// Members are destroyed in reverse order, so the order of declaration matters: the argument
// storage outlives qtApp_, and exits_ outlives app_, whose exit handler writes to it. Menus are
// locals of each test, so they go before the QApplication does.
class ContextMenuTest : public ::testing::Test {
 protected:
  // The strings of the application's own tables.
  static LiveStrings strings(LiveInterfaceLanguage language) {
    const auto resources = foundation::Bundle::open(MARLO_LIVE_RESOURCES_DIR);
    EXPECT_TRUE(resources);
    return LiveStrings::forLanguage(*resources, language, LiveFormattingLocale::root());
  }

  std::unique_ptr<LiveStatusItemContextMenu> makeMenu(std::optional<std::string> version,
                                                      LiveInterfaceLanguage language = LiveInterfaceLanguage::en) {
    // Both callbacks capture the fixture, so a menu must not outlive it. The number in the address
    // grows with each call, which shows when and how often the address was resolved.
    LiveStatusItemContextMenu::SupportLink support{
        [this] { return "https://support.example/" + std::to_string(++destinations_); },
        [this](const std::string& url, const std::string& operation) { opened_.push_back(url + " " + operation); }};
    auto menu = std::make_unique<LiveStatusItemContextMenu>(updater_, std::move(version), app_, support, strings(language));
    menu->setMenuDidCloseAction([this] { ++menuCloses_; });
    return menu;
  }

  // What a person sees: each item's text, "-" for a separator, "(off)" when disabled.
  static std::vector<std::string> items(QMenu& menu) {
    // The list is read without opening the menu. That is why the check item appears without
    // "(off)" in the expected lists although canCheck is false: its state is brought up to date
    // when the menu pops up.
    std::vector<std::string> out;
    for (QAction* a : menu.actions()) {
      if (a->isSeparator()) {
        out.push_back("-");
        continue;
      }
      std::string text = a->text().toStdString();
      // toString() gives the portable form by default, so the French menu lists "Ctrl+Q" as well.
      if (!a->shortcut().isEmpty()) text += " [" + a->shortcut().toString().toStdString() + "]";
      if (!a->isEnabled()) text += " (off)";
      out.push_back(text);
    }
    return out;
  }

  // Matches the whole text exactly and returns the first hit, or null when there is none. The
  // action still belongs to the menu.
  static QAction* item(QMenu& menu, const char* text) {
    for (QAction* a : menu.actions()) {
      if (a->text() == QString::fromUtf8(text)) return a;
    }
    return nullptr;
  }

  // Pops the menu up and chooses `text` with the mouse, as a person would.
  static void choose(QMenu& menu, const char* text) {
    // popup() returns at once, unlike exec(), so the test can go on to click. The menu is opened
    // first so that it is laid out by the time actionGeometry() is asked for the item's place.
    menu.popup(QPoint(10, 10));
    QAction* action = item(menu, text);
    // ASSERT_NE leaves this helper only, not the calling test, and it needs a function that
    // returns void.
    ASSERT_NE(action, nullptr) << text;
    QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(action).center());
  }

  // QApplication takes argc by reference and keeps using both argc and argv, so they are members
  // declared before it. name_ is a writable array of four letters plus the terminator, since argv
  // is not const.
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication qtApp_{argc_, argv_};
  std::vector<int> exits_;
  // The handler records the exit code instead of ending the process, so a test can check what Quit
  // did.
  appkit::LiveApplication app_{[this](int code) { exits_.push_back(code); }};
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
  int destinations_ = 0;
  int menuCloses_ = 0;
  std::vector<std::string> opened_;
};

TEST_F(ContextMenuTest, ItemsWithAndWithoutAVersionInTheMenusLanguage) {
  auto menu = makeMenu("Marlo Live 1.4.0 (212)");
  EXPECT_THAT(items(menu->menu()),
              ElementsAre("Marlo Live 1.4.0 (212) (off)", "-", "Settings", "-", "Support", "Check for Updates…",
                          "-", "Quit Marlo Live [Ctrl+Q]"));
  // Compares addresses: menu() hands out one object and does not build a new one per call.
  EXPECT_EQ(&menu->menu(), &menu->menu());

  // Without a version both the version line and the separator under it are left out, so the list
  // starts with the settings item.
  auto bare = makeMenu(std::nullopt, LiveInterfaceLanguage::fr);
  EXPECT_THAT(items(bare->menu()), ElementsAre("Réglages", "-", "Assistance", "Rechercher des mises à jour…", "-",
                                               "Quitter Marlo Live [Ctrl+Q]"));

  auto shown = makeMenu("Marlo Live 1.4.0 (212)");
  shown->menu().popup(QPoint(40, 40));
  saveShot(shown->menu(), "status-item-menu.png");
  shown->menu().hide();
}

TEST_F(ContextMenuTest, TheSameMenuEachTimeTheCheckItemFollowingTheUpdater) {
  auto menu = makeMenu(std::nullopt);
  QMenu& first = menu->menu();
  // Looked up once and used after every popup below, which works because the menu keeps its
  // actions rather than rebuilding them.
  QAction* check = item(first, "Check for Updates…");
  ASSERT_NE(check, nullptr);
  // The updater changes while the menu is closed, so the state has to be read at each popup. Going
  // on, off and on again covers both directions of the change.
  for (const bool canCheck : {true, false, true}) {
    updater_->canCheck = canCheck;
    menu->menu().popup(QPoint(10, 10));
    EXPECT_EQ(&menu->menu(), &first);
    EXPECT_EQ(check->isEnabled(), canCheck);
    menu->menu().hide();
  }
  EXPECT_EQ(menuCloses_, 3);

  // The loop ended with canCheck true, so the item is enabled and takes the click. Choosing an
  // item closes the menu as hide() does, which takes the count from 3 to 4.
  choose(menu->menu(), "Check for Updates…");
  EXPECT_EQ(updater_->checks, 1);
  EXPECT_EQ(menuCloses_, 4);
}

TEST_F(ContextMenuTest, SettingsOpenOnceTheMenuHasClosed) {
  auto menu = makeMenu(std::nullopt);
  int opened = 0;
  // Starts as the wrong answer, as does closesThen, so the checks below pass only if the action
  // ran and wrote both.
  bool menuVisibleThen = true;
  int closesThen = -1;
  menu->setOpenSettingsAction([&] {
    ++opened;
    menuVisibleThen = menu->menu().isVisible();
    closesThen = menuCloses_;
  });
  choose(menu->menu(), "Settings");
  EXPECT_EQ(opened, 0);  // a later turn
  // Delivers the deferred call. By then the menu is hidden and its close action has run once, so
  // Settings does not open under a menu that is still up.
  QApplication::processEvents();
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(menuVisibleThen);
  EXPECT_EQ(closesThen, 1);

  // The menu gone before that turn: nothing runs.
  choose(menu->menu(), "Settings");
  // Destroys the menu between the click and the deferred call, which must then be dropped. The
  // settings action reads menu, so a call that still ran would go through a null pointer.
  menu.reset();
  QApplication::processEvents();
  EXPECT_EQ(opened, 1);
}

TEST_F(ContextMenuTest, SupportResolvesItsAddressAtEachChoiceAndQuitTerminates) {
  auto menu = makeMenu(std::nullopt);
  choose(menu->menu(), "Support");
  choose(menu->menu(), "Support");
  // Two different numbers show that the address is resolved when the item is chosen. Resolved once
  // and kept, both entries would end in /1.
  EXPECT_THAT(opened_, ElementsAre("https://support.example/1 open-support", "https://support.example/2 open-support"));

  EXPECT_THAT(exits_, ::testing::IsEmpty());
  choose(menu->menu(), "Quit Marlo Live");
  // There is no processEvents() before this check: Quit terminates within the click itself, and
  // the exit handler gets code 0 exactly once.
  EXPECT_EQ(app_.terminationState(), appkit::TerminationState::terminated);
  EXPECT_THAT(exits_, ElementsAre(0));
}

TEST_F(ContextMenuTest, ShortcutTogglesAndNeverReachesTheFocusedField) {
  auto menu = makeMenu(std::nullopt);
  int toggles = 0;
  menu->setToggleDeveloperSectionAction([&] { ++toggles; });

  QLineEdit field;
  std::vector<int> fieldKeys;
  // An event filter on the field sees only the keys that got past the menu's monitor. It returns
  // false, so the field still handles them.
  struct KeyRecorder final : QObject {
    std::vector<int>* keys;
    bool eventFilter(QObject*, QEvent* e) override {
      // QTest also presses the modifier keys themselves: count only the D.
      if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_D) keys->push_back(Qt::Key_D);
      return false;
    }
  } recorder;
  recorder.keys = &fieldKeys;
  field.installEventFilter(&recorder);
  field.show();
  const Qt::KeyboardModifiers shiftCtrl = Qt::ShiftModifier | Qt::ControlModifier;

  QTest::keyClick(&field, Qt::Key_D, shiftCtrl);  // not started: the field gets it
  EXPECT_EQ(toggles, 0);
  EXPECT_EQ(fieldKeys.size(), 1u);

  menu->start();
  menu->start();  // one monitor, not two
  EXPECT_TRUE(menu->isShortcutInstalled());
  QTest::keyClick(&field, Qt::Key_D, shiftCtrl);
  QTest::keyClick(&field, Qt::Key_D, shiftCtrl);
  // Two presses give two toggles although start() ran twice; a second monitor would have shown up
  // here as extra toggles. The field's count stays at 1 because both presses were consumed.
  EXPECT_EQ(toggles, 2);
  EXPECT_EQ(fieldKeys.size(), 1u);
  // Neither an extra Alt nor a plain D is the shortcut, so both reach the field and its count goes
  // from 1 to 3.
  QTest::keyClick(&field, Qt::Key_D, shiftCtrl | Qt::AltModifier);
  QTest::keyClick(&field, Qt::Key_D);
  EXPECT_EQ(toggles, 2);
  EXPECT_EQ(fieldKeys.size(), 3u);

  menu->setToggleDeveloperSectionAction(nullptr);  // still consumed
  QTest::keyClick(&field, Qt::Key_D, shiftCtrl);
  EXPECT_EQ(fieldKeys.size(), 3u);

  menu->stop();
  menu->stop();
  EXPECT_FALSE(menu->isShortcutInstalled());
  // With the monitor gone the same chord is ordinary input again, and the field's count goes from
  // 3 to 4.
  QTest::keyClick(&field, Qt::Key_D, shiftCtrl);
  EXPECT_EQ(fieldKeys.size(), 4u);
}

// The whole status item over a fake tray: clicks toggle the popover, a context click closes it
// and opens the menu, Escape closes the menu, and the popover's close reaches the application
// once each time.
TEST_F(ContextMenuTest, StatusItemEndToEnd) {
  // The state is shared because the icon itself moves into the surface; the test clicks and reads
  // its counters through this handle.
  auto tray = std::make_shared<appkit::testing::FakeTrayState>();
  tray->geometry = QRect(400, 0, 22, 24);
  auto menu = std::shared_ptr<LiveStatusItemContextMenu>(makeMenu("Marlo Live 1.4.0 (212)"));
  int shortcutToggles = 0;
  menu->setToggleDeveloperSectionAction([&] { ++shortcutToggles; });
  appkit::AppKitLiveStatusItemSurface::Environment env;
  env.tray = std::make_unique<appkit::testing::FakeTrayIcon>(tray);
  dispatch::ManualExecutor executor;
  LiveMenuPreviewStore store(executor);
  auto content = std::make_unique<LiveMenuView>(store, LiveDeveloperFlag{}, strings(LiveInterfaceLanguage::en));
  // Measured now because content is moved into the surface on the next line.
  const int contentHeight = content->sizeHint().height();
  auto surface = std::make_shared<appkit::AppKitLiveStatusItemSurface>(std::move(content), menu, std::move(env));
  int mixerCloses = 0;
  LiveStatusItemController controller(surface, [] {}, [&] { ++mixerCloses; }, executor);

  ASSERT_TRUE(controller.start());
  EXPECT_TRUE(menu->isShortcutInstalled());
  tray->activate(appkit::TrayActivation::trigger);
  ASSERT_TRUE(surface->isMixerShown());
  // The top edge is the icon's bottom edge: y 0 plus height 24. The context menu is checked
  // against the same 24 further down.
  EXPECT_EQ(surface->popover().geometry(), QRect(246, 24, kLiveMenuWidth, contentHeight));
  QApplication::processEvents();
  saveShot(surface->popover(), "status-item-popover.png");
  // The key goes to the popover, not to the menu, and still toggles: the monitor is not tied to
  // one widget.
  QTest::keyClick(&surface->popover(), Qt::Key_D, Qt::ShiftModifier | Qt::ControlModifier);
  EXPECT_EQ(shortcutToggles, 1);
  tray->activate(appkit::TrayActivation::trigger);
  EXPECT_FALSE(surface->isMixerShown());
  EXPECT_EQ(mixerCloses, 1);

  tray->activate(appkit::TrayActivation::trigger);
  ASSERT_TRUE(surface->isMixerShown());
  // A context click on an open popover closes it before the menu opens, so the close action runs a
  // second time.
  tray->activate(appkit::TrayActivation::context);
  EXPECT_FALSE(surface->isMixerShown());
  EXPECT_EQ(mixerCloses, 2);
  ASSERT_TRUE(menu->menu().isVisible());
  EXPECT_EQ(menu->menu().pos().y(), 24);
  EXPECT_TRUE(surface->isContextMenuShown());
  QTest::keyClick(&menu->menu(), Qt::Key_Escape);
  EXPECT_FALSE(menu->menu().isVisible());
  EXPECT_FALSE(surface->isContextMenuShown());  // the surface's close action ran

  std::optional<bool> shown;
  controller.showMixer(dispatch::TaskToken(), [&](bool s) { shown = s; });
  // The result is there without running the executor, because a first attempt that succeeds
  // completes inside showMixer().
  EXPECT_EQ(shown, true);
  // Stopping undoes everything start() and the clicks set up: the open popover closes, which is
  // the third close, the shortcut is removed and the icon is hidden once.
  controller.stop();
  EXPECT_FALSE(surface->isMixerShown());
  EXPECT_EQ(mixerCloses, 3);
  EXPECT_FALSE(menu->isShortcutInstalled());
  EXPECT_EQ(tray->hides, 1);
}

// The tray icon takes no keyboard focus, so in the popover the context-menu keys are the
// keyboard's right click on it: Menu and Shift+F10, wherever the focus is, close the popover and
// open the menu with its first item chosen, and Return then opens Settings. Other keys do not.
TEST_F(ContextMenuTest, TheContextMenuKeysInThePopoverOpenTheMenuAsARightClickDoes) {
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool opens;
  };
  const Case cases[] = {
      {"Menu", Qt::Key_Menu, Qt::NoModifier, true},
      {"Shift+F10", Qt::Key_F10, Qt::ShiftModifier, true},
      {"F10", Qt::Key_F10, Qt::NoModifier, false},
      {"Ctrl+Menu", Qt::Key_Menu, Qt::ControlModifier, false},
  };
  // Each case builds its own tray, menu, surface and controller, so an open menu or a count from
  // one case cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tray = std::make_shared<appkit::testing::FakeTrayState>();
    tray->geometry = QRect(400, 0, 22, 24);
    auto menu = std::shared_ptr<LiveStatusItemContextMenu>(makeMenu("Marlo Live 1.4.0 (212)"));
    int settingsOpened = 0;
    menu->setOpenSettingsAction([&] { ++settingsOpened; });
    appkit::AppKitLiveStatusItemSurface::Environment env;
    env.tray = std::make_unique<appkit::testing::FakeTrayIcon>(tray);
    dispatch::ManualExecutor executor;
    LiveMenuPreviewStore store(executor);
    auto content = std::make_unique<LiveMenuView>(store, LiveDeveloperFlag{}, strings(LiveInterfaceLanguage::en));
    // Taken before the move, since the surface owns the view afterwards. It is valid as long as
    // the surface keeps its content.
    LiveMenuView& view = *content;
    auto surface = std::make_shared<appkit::AppKitLiveStatusItemSurface>(std::move(content), menu, std::move(env));
    int mixerCloses = 0;
    LiveStatusItemController controller(surface, [] {}, [&] { ++mixerCloses; }, executor);
    ASSERT_TRUE(controller.start());
    tray->activate(appkit::TrayActivation::trigger);
    ASSERT_TRUE(surface->isMixerShown());
    view.liveSwitch()->setFocus(Qt::TabFocusReason);

    // Sent to a control inside the popover, not to the popover itself, so the key has to be caught
    // wherever the focus is.
    QTest::keyClick(view.liveSwitch(), c.key, c.modifiers);
    // Popover and menu swap: one is visible exactly when the other is not, so a single column
    // covers both.
    EXPECT_EQ(surface->isMixerShown(), !c.opens);
    EXPECT_EQ(menu->menu().isVisible(), c.opens);
    if (c.opens) {
      EXPECT_EQ(mixerCloses, 1);
      EXPECT_EQ(menu->menu().pos().y(), 24) << "under the icon, as for a right click";
      ASSERT_NE(menu->menu().activeAction(), nullptr);
      // The version line comes first but is disabled, so the first item that can be chosen is
      // Settings.
      EXPECT_EQ(menu->menu().activeAction()->text(), "Settings");
      QTest::keyClick(&menu->menu(), Qt::Key_Return);
      // Settings open on a later turn of the event loop, as with the mouse, so that turn has to
      // run before the count is checked.
      QApplication::processEvents();
      EXPECT_FALSE(menu->menu().isVisible());
      EXPECT_EQ(settingsOpened, 1);
    }
    controller.stop();
  }
}

}  // namespace
}  // namespace marlo
