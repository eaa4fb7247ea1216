// The application object: the composition root of MarloLiveMacOS. Its constructor builds every
// long-lived object of the tray application once, in one fixed order, wires them with closures
// (references back to coordinators are weak) and keeps them until main() tears the graph down.
// It shows nothing by itself: the delegate starts first-run setup once launching has finished,
// which shows the tray icon or the setup window.
//
// The order, which stays the same as pieces are added (the external URL opener, which the store
// and the popover both use, is made just before the store):
//    1 the delegate                       15 the settings window (hidden)
//    2 telemetry started from the bundle  16 the settings presenter
//    3 the setup persistence              17 the context menu's settings and developer actions
//    4 the launch value, the setup slot   18 the setup application mode
//    5 the pitch-shift factory            19 the popover's content
//    6 the analytics-policy client        20 the status item controller
//    7 the Live control store (engine,    21 the system-audio permission probe
//      consent store, "--model",          22 the setup actions
//      "--autostart")                     23 the setup coordinator
//    8 the shutdown coordinator           24 the setup window controller
//    9 the menu presentation              25 the coordinator into the setup slot
//   10 (store and presentation kept)      26 the store's second pair of setup closures
//   11 the update controller              27 the delegate's references
//   12 the updater (first access)
//   13 the version text
//   14 the context menu
//
// The declarative settings scene of the original has no counterpart here: the settings window
// of steps 15 and 16 is the only way to the settings.
//
// Main thread only. Destroy it with the delegate already taken off the application; the
// destructor takes the interface down first and then the store, whose engine stops and joins its
// thread (so a quit cut short still ends with normal system audio).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Analytics/LiveAnalyticsPolicyLoading.h"
#include "App/Lifecycle/LiveAppDelegate.h"
#include "App/Lifecycle/LiveMenuPresentation.h"
#include "App/Lifecycle/LiveSetupSlot.h"
#include "App/Lifecycle/LiveShutdownCoordinator.h"
#include "Engine/LiveEngineService.h"
#include "Localization/LiveStrings.h"
#include "Support/LiveExternalURLOpening.h"
#include "appkit/activation_source.h"
#include "appkit/live_application.h"
#include "appkit/workspace_opener.h"
#include "dispatch/executor.h"
#include "foundation/bundle.h"
#include "foundation/notification_center.h"
#include "foundation/user_defaults.h"

class QWidget;

namespace appkit {
class WorkspaceOpener;
}

namespace marlo {

class LiveAnalytics;
class LiveMenuStore;
class LiveMenuStoreSettings;
class LiveSettingsPresenter;
class LiveSetupPersisting;
class LiveUpdateController;
class LiveOffMainPermissionProbe;
struct LiveSetupApplicationMode;
class LiveSetupCoordinator;
class LiveSetupWindowController;
class LiveStatusItemContextMenu;
class LiveStatusItemController;
class LiveTelemetry;

class MarloLiveMacOSApp {
 public:
  // What the process gives the graph; the application's main() passes the real ones, tests
  // their own. Every pointer must outlive the application object.
  struct Environment {
    appkit::LiveApplication* application = nullptr;    // required
    dispatch::Executor* mainExecutor = nullptr;        // required: the main thread's
    foundation::UserDefaults* userDefaults = nullptr;  // required: the standard store
    const foundation::Bundle* bundle = nullptr;        // required: the main bundle
    std::vector<std::string> arguments;                // the process's, program path first
    std::map<std::string, std::string> environment;    // the process's
    LiveTelemetry* telemetry = nullptr;                // null: LiveTelemetry::shared()
    LiveAnalytics* analytics = nullptr;                // null: LiveAnalytics::shared()
    LiveEngineServiceFactory makeEngine;               // required: the live engine
    // Null: the analytics-policy client over the bundle and the environment.
    std::shared_ptr<LiveAnalyticsPolicyLoading> analyticsPolicyLoader;
    foundation::NotificationCenter* notificationCenter = nullptr;  // null: the default center
    // Null: xdg-open for web pages and the desktop's own sound settings.
    std::unique_ptr<appkit::WorkspaceOpener> workspace;
  };

  explicit MarloLiveMacOSApp(Environment environment);
  ~MarloLiveMacOSApp();
  MarloLiveMacOSApp(const MarloLiveMacOSApp&) = delete;
  MarloLiveMacOSApp& operator=(const MarloLiveMacOSApp&) = delete;

  LiveAppDelegate& delegate() { return *appDelegate_; }
  LiveMenuStore& store() { return *store_; }
  LiveMenuPresentation& menuPresentation() { return *menuPresentation_; }
  LiveStatusItemContextMenu& statusItemContextMenu() { return *statusItemContextMenu_; }
  LiveStatusItemController& statusItemController() { return *statusItemController_; }
  const std::shared_ptr<LiveShutdownCoordinator>& shutdownCoordinator() const { return shutdownCoordinator_; }
  QWidget& settingsWindow() { return *settingsWindow_; }
  // Shows the settings window, as the context menu's settings entry does.
  void presentSettings();
  // The setup window (made hidden; shown by setup when it has something to ask).
  LiveSetupWindowController& setupWindow() { return *setupWindow_; }
  LiveSetupCoordinator& setupCoordinator() { return *liveSetupCoordinator_; }
  // A later launch handed over to this copy: setup to the front while it is unfinished (and on
  // screen), the popover otherwise (opened, or kept open and focused). Nothing while quitting.
  void reopen();
  // Whether setup was incomplete when the application started.
  bool wasSetupIncompleteAtLaunch() const { return isSetupIncompleteAtLaunch_; }

 private:
  Environment env_;
  LiveTelemetry& telemetry_;
  LiveAnalytics& analytics_;
  foundation::NotificationCenter& notificationCenter_;

  // The fields, in the order they are built. The destructor takes the interface down first
  // (explicitly), then the store.
  std::unique_ptr<LiveAppDelegate> appDelegate_;
  std::shared_ptr<LiveSetupPersisting> setupPersistence_;
  std::shared_ptr<LiveSetupSlot> setupSlot_;
  bool isSetupIncompleteAtLaunch_ = false;
  std::shared_ptr<LiveAnalyticsPolicyLoading> analyticsPolicyLoader_;
  std::unique_ptr<appkit::WorkspaceOpener> workspace_;
  std::shared_ptr<LiveExternalURLOpening> urlOpener_;
  std::unique_ptr<LiveMenuStore> store_;
  std::shared_ptr<LiveShutdownCoordinator> shutdownCoordinator_;
  std::unique_ptr<LiveMenuPresentation> menuPresentation_;
  std::unique_ptr<LiveUpdateController> updateController_;
  std::shared_ptr<LiveStatusItemContextMenu> statusItemContextMenu_;
  std::unique_ptr<LiveMenuStoreSettings> settingsStore_;
  std::unique_ptr<QWidget> settingsWindow_;
  std::shared_ptr<LiveSettingsPresenter> settingsPresenter_;
  std::shared_ptr<LiveSetupApplicationMode> setupApplicationMode_;
  std::shared_ptr<LiveStatusItemController> statusItemController_;
  std::shared_ptr<LiveOffMainPermissionProbe> permissionProbe_;
  std::shared_ptr<LiveSetupCoordinator> liveSetupCoordinator_;
  std::shared_ptr<LiveSetupWindowController> setupWindow_;
  std::shared_ptr<LiveSetupCoordinating> setupCoordinator_;
  dispatch::TaskToken showMixerToken_;  // setup's wait for the popover; cancelled on teardown
  dispatch::TaskToken reopenToken_;     // a hand-over's wait for the popover; likewise

  // The application's activation, posted as the did-become-active notification the store
  // listens for.
  std::unique_ptr<appkit::AppActivationSource> activationSource_;
  appkit::AppActivationSource::Token activationToken_ = 0;
};

}  // namespace marlo
