#include "App/Application/MarloLiveMacOSApp.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cassert>
#include <utility>

#include "Analytics/LiveAnalytics.h"
#include "Analytics/LiveAnalyticsPolicyClient.h"
#include "Analytics/LiveAnalyticsSessionTracker.h"
#include "App/LiveStatusItemContextMenu.h"
#include "App/LiveStatusItemController.h"
#include "App/LiveStatusItemContent.h"
#include "App/Store/LiveMenuStore.h"
#include "Audio/LivePitchShift.h"
#include "Engine/LiveEngineClient.h"
#include "Stores/LiveAnalyticsSharingStore.h"
#include "Support/LiveExternalURLOpener.h"
#include "Support/LiveTelemetry.h"
#include "appkit/xdg_workspace_opener.h"

namespace marlo {

namespace {

inline constexpr const char* kSetupCompletedKey = "com.marlo.live.setup.completed.v1";
inline constexpr int kSettingsWindowWidth = 400;
inline constexpr int kSettingsWindowHeight = 560;

// Shares an object the process keeps for its whole life without owning it.
template <class T, class U>
std::shared_ptr<T> unowned(U& object) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

}  // namespace

MarloLiveMacOSApp::MarloLiveMacOSApp(Environment environment)
    : env_(std::move(environment)),
      telemetry_(env_.telemetry ? *env_.telemetry : LiveTelemetry::shared()),
      analytics_(env_.analytics ? *env_.analytics : LiveAnalytics::shared()),
      notificationCenter_(env_.notificationCenter ? *env_.notificationCenter
                                                  : foundation::NotificationCenter::defaultCenter()) {
  assert(env_.application && env_.mainExecutor && env_.userDefaults && env_.bundle && env_.makeEngine);
  appkit::LiveApplication& app = *env_.application;
  dispatch::Executor& main = *env_.mainExecutor;
  foundation::UserDefaults& defaults = *env_.userDefaults;

  // 1. The delegate; its references come last, once they exist.
  appDelegate_ = std::make_unique<LiveAppDelegate>(telemetry_, main);

  // 2. Telemetry: nothing happens when the bundle carries no crash-reporting configuration.
  telemetry_.start(*env_.bundle);

  // 3, 4. Whether setup was incomplete at launch, and the empty setup slot.
  isSetupIncompleteAtLaunch_ = !defaults.boolean(kSetupCompletedKey).value_or(false);
  setupSlot_ = std::make_shared<LiveSetupSlot>();

  // 5. No pitch-shift provider on this platform: the key shift stays 0 everywhere.
  LivePitchShiftProviderFactoryRef pitchShift = LivePitchShiftProviders::active();

  // 6. The analytics-policy client.
  analyticsPolicyLoader_ = env_.analyticsPolicyLoader;
  if (!analyticsPolicyLoader_) {
    analyticsPolicyLoader_ =
        std::make_shared<LiveAnalyticsPolicyClient>(env_.bundle->infoDictionary(), env_.environment, main);
  }

  // The one way the application opens web pages and settings panes (the store's privacy pane,
  // the popover's recovery pages, the menu's support page).
  workspace_ = std::make_unique<appkit::XdgWorkspaceOpener>(main);
  urlOpener_ = std::make_shared<LiveExternalURLOpener>(main, LiveExternalURLOpener::opening(*workspace_),
                                                       unowned<LiveTelemetryReporting>(telemetry_));

  // 7. The store, which builds the engine and the consent store and honours "--model" and
  // "--autostart" within its construction, asking setup through the launch pair.
  {
    LiveSetupClosures launch = makeLaunchSetupClosures(setupSlot_, isSetupIncompleteAtLaunch_);
    LiveMenuStore::Dependencies deps;
    deps.main = &main;
    deps.userDefaults = &defaults;
    deps.makeEngine = LiveEngineClient::factory(main, env_.makeEngine);
    deps.pitchShiftProviderFactory = pitchShift;
    deps.analyticsPolicyLoader = analyticsPolicyLoader_;
    deps.isLiveSetupIncomplete = std::move(launch.isLiveSetupIncomplete);
    deps.presentLiveSetup = std::move(launch.presentLiveSetup);
    deps.arguments = env_.arguments;
    deps.makeAnalyticsSharingStore = LiveAnalyticsSharingStore::factory(main);
    deps.makeSessionTracker = LiveAnalyticsSessionTracker::factory();
    deps.analytics = unowned<LiveAnalyticsCapturing>(analytics_);
    deps.telemetry = unowned<LiveTelemetryReporting>(telemetry_);
    deps.notificationCenter = &notificationCenter_;
    deps.urlOpener = urlOpener_;
    store_ = std::make_unique<LiveMenuStore>(std::move(deps));
  }

  // 8. The shutdown coordinator: the store (Live off, normal audio back), then the flushes.
  {
    LiveShutdownSteps steps;
    steps.shutdownStore = [store = store_.get()](std::function<void()> done) { store->shutdown(std::move(done)); };
    steps.isTelemetryStarted = [&telemetry = telemetry_] { return telemetry.isStarted(); };
    steps.flushTelemetry = [&telemetry = telemetry_] { telemetry.flush(std::chrono::seconds(2)); };
    steps.isAnalyticsCollecting = [&analytics = analytics_] { return analytics.isCollectionEnabled(); };
    steps.flushAnalytics = [&analytics = analytics_] { analytics.flush(); };
    shutdownCoordinator_ = std::make_shared<LiveShutdownCoordinator>(makeLiveShutdownAction(std::move(steps)), main);
  }

  // 9, 10. The menu presentation: the developer section starts hidden at every launch.
  menuPresentation_ = std::make_unique<LiveMenuPresentation>(main);

  // 11, 12. The update controller and its updater: none yet, so the menu's item stays disabled.
  std::shared_ptr<updater::Updater> updater;

  // 13, 14. The version text and the context menu.
  const std::optional<std::string> versionText = liveVersionText(*env_.bundle);
  statusItemContextMenu_ = std::make_shared<LiveStatusItemContextMenu>(updater, versionText, app,
                                                                       makeLiveSupportLink(*urlOpener_, *env_.bundle));

  // 15, 16. The settings window, hidden, and its presenter.
  buildSettingsWindow();
  presentSettings_ = [&app, window = settingsWindow_.get()] {
    app.activate();
    if (window->isMinimized()) window->showNormal();
    window->show();
    app.activate(*window);
  };

  // 17. The context menu's actions.
  statusItemContextMenu_->setOpenSettingsAction([this] { presentSettings(); });
  statusItemContextMenu_->setToggleDeveloperSectionAction(
      [presentation = menuPresentation_.get()] { presentation->toggleDeveloperSection(); });

  // 18. The setup application mode: the one action that sets the activation policy.
  setActivationPolicy_ = [&app](appkit::ActivationPolicy policy) { app.setActivationPolicy(policy); };

  // 19, 20. The popover's content and the status item; closing the mixer makes the
  // application an accessory again.
  LiveDeveloperFlag developerFlag{
      &menuPresentation_->observable(),
      foundation::Binding<bool>(
          [presentation = menuPresentation_.get()] { return presentation->isDeveloperSectionVisible(); },
          [presentation = menuPresentation_.get()](bool visible) { presentation->setDeveloperSectionVisible(visible); })};
  statusItemController_ = std::make_shared<LiveStatusItemController>(
      makeLiveStatusItemContent(*store_, *urlOpener_, std::move(developerFlag)), statusItemContextMenu_,
      [mode = setActivationPolicy_] { mode(appkit::ActivationPolicy::accessory); }, app, main);

  // 21 to 24. The permission probe, the setup actions, the setup coordinator and its window
  // join here.

  // 25, 26. The coordinator into the slot, then the store's second pair, which holds it weakly.
  setupSlot_->coordinator = setupCoordinator_;
  {
    LiveSetupClosures closures = makeCoordinatorSetupClosures(setupCoordinator_);
    store_->setIsLiveSetupIncomplete(std::move(closures.isLiveSetupIncomplete));
    store_->setPresentLiveSetup(std::move(closures.presentLiveSetup));
  }

  // 27. The delegate's references.
  appDelegate_->setShutdownCoordinator(shutdownCoordinator_);
  appDelegate_->setStatusItemController(statusItemController_);
  appDelegate_->setSetupCoordinator(setupCoordinator_);

  // The store retries Live after the privacy settings on the application's next activation.
  activationSource_ = std::make_unique<appkit::AppActivationSource>(qobject_cast<QGuiApplication*>(QCoreApplication::instance()));
  activationToken_ = activationSource_->addObserver([&center = notificationCenter_] {
    center.post(foundation::Notification{foundation::kApplicationDidBecomeActiveNotification, nullptr, {}});
  });
}

MarloLiveMacOSApp::~MarloLiveMacOSApp() {
  // The interface first: nothing on screen may call into the store once it is going.
  activationSource_.reset();
  if (appDelegate_) {
    appDelegate_->setStatusItemController(nullptr);
    appDelegate_->setSetupCoordinator(nullptr);
  }
  setupSlot_->coordinator.reset();
  setupCoordinator_.reset();
  if (statusItemController_) statusItemController_->stop();
  statusItemController_.reset();
  statusItemContextMenu_.reset();
  settingsWindow_.reset();
  // Then the store: its engine is destroyed with it, which stops the engine and joins its thread.
  store_.reset();
  urlOpener_.reset();
  workspace_.reset();
}

void MarloLiveMacOSApp::presentSettings() { presentSettings_(); }

void MarloLiveMacOSApp::buildSettingsWindow() {
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                       Qt::WindowCloseButtonHint);
  // Closing hides it: the same window comes back at the next presentation.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setFixedSize(kSettingsWindowWidth, kSettingsWindowHeight);
  window->setWindowTitle(QString::fromStdString(LiveStrings::current().text(LiveStringKey::menuSettings)));
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window->move(area.center() - QPoint(kSettingsWindowWidth / 2, kSettingsWindowHeight / 2));
  }
  settingsWindow_ = std::move(window);
}

}  // namespace marlo
