// The status item with the real surface, for scripts/tray_smoke.sh under an X server: the real
// tray icon, popover host, context menu and controller, with the mixer popover over a preview
// store (no engine). It prints
// one line per change it sees, polling every 20 ms, and the script clicks and checks:
//
//   screen X Y W H             the primary screen's geometry, first
//   started 1|0                what start() said
//   icon X Y W H               the icon's geometry, once the tray has docked it
//   popover shown X Y W H      popover hidden
//   popover closed             the mixer-close action ran
//   menu shown X Y W H         menu hidden
//   menu close action          the menu's close action ran
//   quit                       the menu's Quit reached the application
//
// SIGTERM ends it through the application's graceful path (exit code 0); after 60 s it gives
// up by itself with exit code 3.
#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <string>

#include "App/LiveStatusItemContextMenu.h"
#include "App/LiveStatusItemController.h"
#include "Views/LiveMenuPreviewStore.h"
#include "Views/LiveMenuView.h"
#include "appkit/appkit_status_item_surface.h"
#include "appkit/live_application.h"
#include "appkit/popover_host.h"
#include "appkit/termination_signals.h"
#include "foundation/bundle.h"
#include "qtdispatch/qt_main_executor.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string rect(const QRect& r) {
  return std::to_string(r.x()) + " " + std::to_string(r.y()) + " " + std::to_string(r.width()) + " " +
         std::to_string(r.height());
}

class QuitDelegate final : public appkit::ApplicationDelegate {
 public:
  explicit QuitDelegate(marlo::LiveStatusItemController& controller) : controller_(controller) {}
  void applicationWillTerminate(appkit::LiveApplication&) override {
    say("quit");
    controller_.stop();
  }

 private:
  marlo::LiveStatusItemController& controller_;
};

}  // namespace

int main(int argc, char** argv) {
  appkit::TerminationSignals termination;
  QApplication qtApp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  dispatch::QtMainExecutor mainExecutor;
  appkit::LiveApplication app;

  // The English tables of the source tree: the smoke runs from the build tree, outside any bundle.
  const auto resources = foundation::Bundle::open(MARLO_LIVE_RESOURCES_DIR);
  if (!resources) return 2;
  const marlo::LiveStrings strings =
      marlo::LiveStrings::forLanguage(*resources, marlo::LiveInterfaceLanguage::en, marlo::LiveFormattingLocale::root());
  auto menu = std::make_shared<marlo::LiveStatusItemContextMenu>(
      nullptr, std::string("Marlo Live 0.1.0"), app, marlo::LiveStatusItemContextMenu::SupportLink{}, strings);
  marlo::LiveMenuPreviewStore store(mainExecutor);
  auto tray = std::make_unique<appkit::QtTrayIcon>();
  appkit::QtTrayIcon& trayIcon = *tray;
  appkit::AppKitLiveStatusItemSurface::Environment environment;
  environment.tray = std::move(tray);
  auto surface = std::make_shared<appkit::AppKitLiveStatusItemSurface>(
      std::make_unique<marlo::LiveMenuView>(store, marlo::LiveDeveloperFlag{}, strings), menu, std::move(environment));
  marlo::LiveStatusItemController controller(surface, [] {}, [] { say("popover closed"); }, mainExecutor);
  const auto surfaceCloseAction = menu->menuDidCloseAction();
  menu->setMenuDidCloseAction([surfaceCloseAction] {
    if (surfaceCloseAction) surfaceCloseAction();
    say("menu close action");
  });

  QuitDelegate delegate(controller);
  app.setDelegate(&delegate);
  const appkit::TerminationSignalNotifier notifier(termination, app);

  if (QScreen* screen = QGuiApplication::primaryScreen()) say("screen " + rect(screen->geometry()));
  say(std::string("started ") + (controller.start() ? "1" : "0"));

  std::string icon, popover, menuState;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const QRect g = trayIcon.geometry();
    const std::string nowIcon = g.isValid() && !g.isEmpty() ? "icon " + rect(g) : "";
    if (nowIcon != icon && !nowIcon.empty()) say(nowIcon);
    icon = nowIcon;
    const std::string nowPopover =
        surface->isMixerShown() ? "popover shown " + rect(surface->popover().geometry()) : "popover hidden";
    if (nowPopover != popover) say(nowPopover);
    popover = nowPopover;
    const std::string nowMenu = menu->menu().isVisible() ? "menu shown " + rect(menu->menu().geometry()) : "menu hidden";
    if (nowMenu != menuState) say(nowMenu);
    menuState = nowMenu;
  });
  poll.start(20);
  QTimer::singleShot(60000, [] { QCoreApplication::exit(3); });
  return QApplication::exec();
}
