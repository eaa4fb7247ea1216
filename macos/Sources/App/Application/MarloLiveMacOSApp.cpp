#include "App/Application/MarloLiveMacOSApp.h"

#include <QGuiApplication>
#include <QWidget>

#include <cassert>
#include <stdexcept>
#include <utility>

#include "Analytics/LiveAnalytics.h"
#include "Analytics/LiveAnalyticsPolicyClient.h"
#include "Analytics/LiveAnalyticsSessionTracker.h"
#include "App/LiveStatusItemContent.h"
#include "App/LiveStatusItemContextMenu.h"
#include "App/LiveStatusItemController.h"
#include "App/Settings/LiveSettingsPresenter.h"
#include "App/Store/LiveMenuStore.h"
#include "App/Update/LiveStandardUpdater.h"
#include "App/Update/LiveUpdateController.h"
#include "Audio/CoreAudioSystemAudioTapManager.h"
#include "Audio/LivePitchShift.h"
#include "Audio/LiveOffMainPermissionProbe.h"
#include "Engine/LiveEngineClient.h"
#include "Setup/LiveSetupCoordinator.h"
#include "Setup/LiveSetupPersistence.h"
#include "Stores/LiveAnalyticsSharingStore.h"
#include "Support/LiveExternalLinks.h"
#include "Support/LiveExternalURLOpener.h"
#include "Support/LiveExternalURLOpening.h"
#include "Support/LiveTelemetry.h"
#include "Views/Settings/LiveSettingsView.h"
#include "Views/Setup/LiveSetupWindowController.h"
#include "appkit/xdg_workspace_opener.h"

namespace marlo {

namespace {

// Shares an object the process keeps for its whole life without owning it.
template <class T, class U>
std::shared_ptr<T> unowned(U& object) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

// The application's view of first-run setup, over the setup coordinator.
class SetupCoordinatorAdapter final : public LiveSetupCoordinating {
 public:
  explicit SetupCoordinatorAdapter(std::shared_ptr<LiveSetupCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}
  void start() override { coordinator_->start(); }
  bool isSetupCompleted() const override { return coordinator_->isSetupCompleted(); }
  void presentSetup(bool reloadsAnalyticsPolicy) override { coordinator_->presentSetup(reloadsAnalyticsPolicy); }

 private:
  std::shared_ptr<LiveSetupCoordinator> coordinator_;
};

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

  // 3, 4. The setup persistence, whether setup was incomplete at launch, and the empty slot.
  setupPersistence_ = std::make_shared<UserDefaultsLiveSetupPersistence>(defaults);
  isSetupIncompleteAtLaunch_ = !setupPersistence_->isSetupCompleted();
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
  workspace_ = env_.workspace ? std::move(env_.workspace) : std::make_unique<appkit::XdgWorkspaceOpener>(main);
  urlOpener_ = std::make_shared<LiveExternalURLOpener>(main, LiveExternalURLOpener::opening(*workspace_),
                                                       unowned<LiveTelemetryReporting>(telemetry_),
                                                       LiveExternalURLOpener::canOpening(*workspace_));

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

  // 11, 12. The update controller over this build's feed (none in the shipped Info.plist, so the
  // menu's item stays disabled), and its updater, made and started here by the first access.
  // Release pages open through the application's URL opener, which reports a failure.
  updateController_ = std::make_unique<LiveUpdateController>(
      shutdownCoordinator_, telemetry_, LiveUpdateApplicationActions::forApplication(app), main,
      liveStandardUpdaterFactory(env_.bundle->infoDictionary(), LiveStrings::current(),
                                 [opener = std::weak_ptr<LiveExternalURLOpening>(urlOpener_)](const std::string& url) {
                                   if (auto o = opener.lock()) o->open(url, "open-update-release-page", [](bool) {});
                                 },
                                 main));
  std::shared_ptr<updater::Updater> updater = updateController_->updaterController().updater();

  // 13, 14. The version text and the context menu.
  const std::optional<std::string> versionText = liveVersionText(*env_.bundle);
  statusItemContextMenu_ = std::make_shared<LiveStatusItemContextMenu>(updater, versionText, app,
                                                                       makeLiveSupportLink(*urlOpener_, *env_.bundle));

  // 15, 16. The settings window (hidden) over the store, and its presenter.
  settingsStore_ = std::make_unique<LiveMenuStoreSettings>(*store_);
  {
    const LiveLegalLinks& legal = LiveLegalLinks::shared();
    LiveSettingsFooter footer{versionText, legal.terms(), legal.privacy()};
    settingsWindow_ = makeLiveSettingsWindow(
        std::make_unique<LiveSettingsView>(*settingsStore_, std::move(footer), *workspace_, LiveStrings::current()),
        LiveStrings::current());
    // Closing hides it: the same window comes back at the next presentation.
    settingsWindow_->setAttribute(Qt::WA_DeleteOnClose, false);
  }
  settingsPresenter_ = std::make_shared<LiveSettingsPresenter>(
      std::make_shared<AppKitLiveSettingsWindowSurface>(settingsWindow_.get()), app);

  // 17. The context menu's actions.
  statusItemContextMenu_->setOpenSettingsAction(
      [presenter = std::weak_ptr<LiveSettingsPresenter>(settingsPresenter_)] {
        if (auto p = presenter.lock()) p->present();
      });
  statusItemContextMenu_->setToggleDeveloperSectionAction(
      [presentation = menuPresentation_.get()] { presentation->toggleDeveloperSection(); });

  // 18. The setup application mode: the one object that sets the activation policy, shared by
  // the setup window and the status item's mixer-close.
  setupApplicationMode_ = LiveSetupApplicationMode::forApplication(app);

  // 19, 20. The popover's content and the status item; closing the mixer makes the
  // application an accessory again.
  LiveDeveloperFlag developerFlag{
      &menuPresentation_->observable(),
      foundation::Binding<bool>(
          [presentation = menuPresentation_.get()] { return presentation->isDeveloperSectionVisible(); },
          [presentation = menuPresentation_.get()](bool visible) { presentation->setDeveloperSectionVisible(visible); })};
  statusItemController_ = std::make_shared<LiveStatusItemController>(
      makeLiveStatusItemContent(*store_, *urlOpener_, std::move(developerFlag)), statusItemContextMenu_,
      [mode = setupApplicationMode_] { mode->setActivationPolicy(appkit::ActivationPolicy::accessory); }, app, main);

  // 21, 22. The system-audio permission probe (a throw-away tap that waits for input), off the
  // main thread: its calls wait for the sound server, which may never answer. Then the setup
  // actions.
  permissionProbe_ = std::make_shared<LiveOffMainPermissionProbe>(std::make_shared<CoreAudioSystemAudioTapManager>(),
                                                                 main, telemetry_);
  {
    LiveSetupActions actions;
    actions.requestSystemAudio = [probe = std::weak_ptr<LiveOffMainPermissionProbe>(permissionProbe_)](
                                     std::function<void(LiveSystemAudioPermissionResult)> done) {
      if (auto p = probe.lock()) {
        p->requestAccess([done = std::move(done)](LiveSystemAudioPermissionResult result) { done(result); });
      }
    };
    // Only where the desktop has such a pane: without the action the setup view offers no
    // button that could only fail.
    if (urlOpener_->canOpen(kSystemAudioSettingsURL)) {
      actions.openSystemAudioSettings = [opener = std::weak_ptr<LiveExternalURLOpening>(urlOpener_)] {
        if (auto o = opener.lock()) o->open(kSystemAudioSettingsURL, "open-system-audio-settings-setup", [](bool) {});
      };
    }
    std::weak_ptr<LiveStatusItemController> statusItem = statusItemController_;
    actions.startStatusItem = [statusItem] {
      auto controller = statusItem.lock();
      return controller && controller->start();
    };
    actions.stopStatusItem = [statusItem] {
      if (auto controller = statusItem.lock()) controller->stop();
    };
    actions.showMixer = [statusItem, token = showMixerToken_](std::function<void(bool)> done) {
      auto controller = statusItem.lock();
      if (!controller) {
        done(false);
        return;
      }
      controller->showMixer(token, [done = std::move(done)](bool shown) { done(shown); });
    };
    actions.quitApplication = [&app] { app.terminate(); };

    // 23, 24. The coordinator over the store's consent store, and its window.
    auto* consent = dynamic_cast<LiveSetupAnalyticsControlling*>(&store_->analyticsSharingStore());
    if (consent == nullptr) throw std::logic_error("the store's consent store does not serve setup");
    liveSetupCoordinator_ =
        std::make_shared<LiveSetupCoordinator>(setupPersistence_, *consent, std::move(actions), telemetry_, main);
    setupWindow_ = std::make_shared<LiveSetupWindowController>(liveSetupCoordinator_, setupApplicationMode_,
                                                               LiveStrings::current(),
                                                               env_.bundle->pathForResource("MarloLive", "png"));
    liveSetupCoordinator_->setWindowPresenter(setupWindow_);
    // An icon that no tray ever shows leaves no way to reach the application: after the wait,
    // the same failure as a status item that cannot start.
    statusItemController_->setTrayHostMissingAction(
        [coordinator = std::weak_ptr<LiveSetupCoordinator>(liveSetupCoordinator_)] {
          if (auto c = coordinator.lock()) c->statusItemDidFailToAppear();
        });
    setupCoordinator_ = std::make_shared<SetupCoordinatorAdapter>(liveSetupCoordinator_);
  }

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
  showMixerToken_.cancel();
  reopenToken_.cancel();
  setupSlot_->coordinator.reset();
  setupCoordinator_.reset();
  if (liveSetupCoordinator_) liveSetupCoordinator_->setWindowPresenter({});
  setupWindow_.reset();
  liveSetupCoordinator_.reset();
  permissionProbe_.reset();
  if (statusItemController_) statusItemController_->stop();
  statusItemController_.reset();
  statusItemContextMenu_.reset();
  updateController_.reset();
  settingsPresenter_.reset();
  settingsWindow_.reset();
  settingsStore_.reset();
  // Then the store: its engine is destroyed with it, which stops the engine and joins its thread.
  store_.reset();
  urlOpener_.reset();
  workspace_.reset();
}

void MarloLiveMacOSApp::presentSettings() { settingsPresenter_->present(); }

void MarloLiveMacOSApp::reopen() {
  if (appDelegate_->isTerminating()) return;
  if (!liveSetupCoordinator_->isSetupCompleted()) {
    // Setup comes to the front once it is on screen; before that, launching is about to show it.
    if (liveSetupCoordinator_->isWindowPresented()) liveSetupCoordinator_->presentSetup(false);
    return;
  }
  statusItemController_->showMixer(reopenToken_, [](bool) {});
}

}  // namespace marlo
