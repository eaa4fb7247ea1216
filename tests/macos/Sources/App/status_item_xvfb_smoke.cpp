// The status item with the real surface, for scripts/tray_smoke.sh under an X server: the real
// tray icon, popover host, context menu and controller, with the mixer popover over a preview
// store (no engine), started through the real first-run setup coordinator (flags in memory, the
// setup window a line of output), as the application does. Modes, by the first argument:
//
//   (none)    a launch after completed setup: the coordinator starts the status item;
//   --setup   setup with system audio allowed: the setup window shows, and once a tray host
//             runs, its "Open Marlo Live" (openMarloLive()) starts the item and shows the mixer.
//   --setup-before-tray
//             the same, but "Open Marlo Live" is chosen at once, before any tray host runs: it
//             fails and the window comes back; then "Try Again" once a tray host runs.
//
// It prints one line per change it sees, polling every 20 ms, and the script clicks and checks:
//
//   screen X Y W H             the primary screen's geometry, first
//   started 1|0                what starting the status item said
//   setup shown                the setup window was presented
//   open marlo live            setup's open was chosen
//   setup completed            the open succeeded and setup is complete
//   setup failed               the open failed (the window came back)
//   icon X Y W H               the icon's geometry, once the tray has docked it
//   popover shown X Y W H      popover hidden
//   popover closed             the mixer-close action ran
//   menu shown X Y W H         menu hidden
//   menu close action          the menu's close action ran
//   telemetry MESSAGE          an event the coordinator captured
//   quit                       the application terminates (the menu's Quit, a signal, or the
//                              coordinator's quitApplication)
//   hand-over                  a later launch handed over: setup comes back while it is
//                              unfinished, the popover opens otherwise, as in the application
//   handed over [undelivered]  this launch found a running copy (in $XDG_RUNTIME_DIR) and ends
//                              with exit code 0 at once
//
// The controller's wait for a tray host is the application's (10 s); its line goes to standard
// error. SIGTERM ends it through the application's graceful path (exit code 0); after 60 s it
// gives up by itself with exit code 3.
#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>

#include <QSystemTrayIcon>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "App/LiveStatusItemContextMenu.h"
#include "App/LiveStatusItemController.h"
#include "Setup/LiveSetupCoordinator.h"
#include "Views/LiveMenuPreviewStore.h"
#include "Views/LiveMenuView.h"
#include "appkit/appkit_status_item_surface.h"
#include "appkit/single_instance.h"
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

class MemoryFlags final : public marlo::LiveSetupPersisting {
 public:
  bool setupCompleted = false;
  bool systemAudioCompleted = false;
  bool isSetupCompleted() const override { return setupCompleted; }
  void setSetupCompleted(bool completed) override { setupCompleted = completed; }
  bool isSystemAudioCompleted() const override { return systemAudioCompleted; }
  void setSystemAudioCompleted(bool completed) override { systemAudioCompleted = completed; }
};

// No analytics policy: setup shows no consent section.
class NoAnalytics final : public marlo::LiveSetupAnalyticsControlling {
 public:
  marlo::LiveAnalyticsSharingChoice choice() const override { return marlo::LiveAnalyticsSharingChoice::undecided; }
  void resolvePolicy(PolicyCompletion done) override { done(std::nullopt); }
  void setSharingEnabled(bool) override {}
  void observePolicy(std::function<void(marlo::LiveAnalyticsPolicy)>) override {}
};

class PrintingTelemetry final : public marlo::LiveTelemetryReporting {
 public:
  void addBreadcrumb(const std::string&, const std::string&, const marlo::LiveTelemetryData&) override {}
  void capture(const marlo::LiveTelemetryEvent& event) override { say("telemetry " + event.message); }
};

class SetupWindowLines final : public marlo::LiveSetupWindowPresenting {
 public:
  void show() override { say("setup shown"); }
  void orderOutWindow() override {}
  void closeWindow() override { say("setup completed"); }
};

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
  // One copy, as the application: a later launch hands over and ends before it starts anything.
  auto instance = appkit::SingleInstance::claim("MarloLiveMacOS");
  if (instance.role() == appkit::SingleInstance::Role::handedOver) {
    say(instance.delivered() ? "handed over" : "handed over undelivered");
    return 0;
  }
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

  const bool beforeTray = argc > 1 && std::strcmp(argv[1], "--setup-before-tray") == 0;
  const bool setupMode = beforeTray || (argc > 1 && std::strcmp(argv[1], "--setup") == 0);
  auto flags = std::make_shared<MemoryFlags>();
  flags->setupCompleted = !setupMode;
  flags->systemAudioCompleted = true;
  NoAnalytics analytics;
  PrintingTelemetry telemetry;
  marlo::LiveSetupActions actions;
  actions.requestSystemAudio = [](auto done) { done(marlo::LiveSystemAudioPermissionResult::granted); };
  actions.startStatusItem = [&controller] {
    const bool started = controller.start();
    say(std::string("started ") + (started ? "1" : "0"));
    return started;
  };
  actions.stopStatusItem = [&controller] { controller.stop(); };
  dispatch::TaskToken showMixerToken;
  actions.showMixer = [&controller, showMixerToken](std::function<void(bool)> done) {
    controller.showMixer(showMixerToken, [done = std::move(done)](bool shown) {
      if (!shown) say("setup failed");
      done(shown);
    });
  };
  actions.quitApplication = [&app] { app.terminate(); };
  marlo::LiveSetupCoordinator coordinator(flags, analytics, std::move(actions), telemetry, mainExecutor);
  auto window = std::make_shared<SetupWindowLines>();
  coordinator.setWindowPresenter(window);
  controller.setTrayHostMissingAction([&coordinator] { coordinator.statusItemDidFailToAppear(); });

  dispatch::TaskToken reopenToken;
  instance.listen([&] {
    say("hand-over");
    if (!coordinator.isSetupCompleted()) {
      if (coordinator.isWindowPresented()) coordinator.presentSetup(false);
      return;
    }
    controller.showMixer(reopenToken, [](bool) {});
  });

  if (QScreen* screen = QGuiApplication::primaryScreen()) say("screen " + rect(screen->geometry()));
  coordinator.start();

  // The user's click on "Open Marlo Live", once there is a tray to open it in (at once with
  // --setup-before-tray); after a failed open, "Try Again" once there is a tray.
  QTimer openWhenTray;
  bool openAtOnce = beforeTray;
  if (setupMode) {
    QObject::connect(&openWhenTray, &QTimer::timeout, [&] {
      if (!openAtOnce && !QSystemTrayIcon::isSystemTrayAvailable()) return;
      openAtOnce = false;
      openWhenTray.stop();
      say("open marlo live");
      coordinator.openMarloLive([&] {
        if (!coordinator.isSetupCompleted()) openWhenTray.start(50);
      });
    });
    openWhenTray.start(50);
  }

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
  const int code = QApplication::exec();
  instance.stopListening();
  return code;
}
