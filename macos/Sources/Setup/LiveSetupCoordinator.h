// First-run setup: at every launch it decides whether the user goes straight to the status item
// or through the setup window, and it runs the window's two steps (allow system audio, then open
// Marlo Live) and the analytics choice when the policy asks for consent. Once both steps are
// done, setup is complete for good; closing the window before that quits the application.
//
//   start()        completed ─▶ start the status item (failure: telemetry event, quit)
//                  otherwise ─▶ presentSetup(false), then resolve the analytics policy
//   enableSystemAudio()   ready|denied ─▶ requesting ─▶ granted: flag stored, completed
//                                                     └▶ denied
//   openMarloLive()       order the window out ─▶ start the status item ─▶ show the mixer
//                         ─▶ shown: store "completed" FIRST, then close the window (the close
//                            reports windowDidClose(), which quits unless setup is complete)
//                         ─▶ failed: stop the status item, flag the failure, show the window
//   windowDidClose()      not presented; quits unless setup is complete
//   statusItemDidFailToAppear()   a started status item that no tray ever showed: like a status
//                         item that cannot start, completed ─▶ telemetry event, quit;
//                         otherwise (during openMarloLive) ─▶ the failure of that open
//
// Published (announced on observable() before each write; views redraw on its coalesced
// refresh): isWindowPresented, analyticsPolicy, systemAudioState, didFailToOpenMarloLive.
// setAnalyticsSharing() announces and then records the choice in the consent store, whose
// choice the setup view reads: the refresh comes after the write.
//
// Threads: main thread only, the thread of the executor given. The actions' and the analytics
// controller's completions must run there too. The policy observer, the policy reload and every
// completion hold the coordinator weakly: once it is destroyed they do nothing. The asynchronous
// operations take an optional `done`, called when the operation has finished (for tests and
// for the launch task); nothing needs it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Analytics/LiveAnalyticsEvent.h"
#include "Models/LiveSystemAudioPermissionResult.h"
#include "Setup/LiveSetupAnalyticsControlling.h"
#include "Setup/LiveSetupPersistence.h"
#include "Setup/LiveSetupSystemAudioState.h"
#include "Support/LiveTelemetryReporting.h"
#include "dispatch/executor.h"
#include "foundation/observable.h"

namespace marlo {

// The setup window as the coordinator reaches it; the setup window controller implements it.
class LiveSetupWindowPresenting {
 public:
  virtual ~LiveSetupWindowPresenting() = default;
  virtual void show() = 0;
  // Off screen, not closed.
  virtual void orderOutWindow() = 0;
  // Closed; the controller then reports windowDidClose().
  virtual void closeWindow() = 0;
};

// What the application does for setup. Called on the main thread; each completion runs once, on
// the main thread (inside the call or later).
struct LiveSetupActions {
  // Runs the system-audio permission probe.
  std::function<void(std::function<void(LiveSystemAudioPermissionResult)> done)> requestSystemAudio;
  // Opens the system-audio recording privacy pane (the setup view calls it when denied).
  std::function<void()> openSystemAudioSettings;
  // Creates and shows the status item; false when it could not.
  std::function<bool()> startStatusItem;
  std::function<void()> stopStatusItem;
  // Opens the mixer popover from the status item; false when it could not be shown.
  std::function<void(std::function<void(bool shown)> done)> showMixer;
  std::function<void()> quitApplication;
};

class LiveSetupCoordinator {
 public:
  using Done = std::function<void()>;

  // `analytics`, `telemetry` and `mainExecutor` outlive the coordinator. Installs the policy
  // observer; a policy the analytics controller already holds is applied at once.
  LiveSetupCoordinator(std::shared_ptr<LiveSetupPersisting> persistence, LiveSetupAnalyticsControlling& analytics,
                       LiveSetupActions actions, LiveTelemetryReporting& telemetry, dispatch::Executor& mainExecutor);
  ~LiveSetupCoordinator();
  LiveSetupCoordinator(const LiveSetupCoordinator&) = delete;
  LiveSetupCoordinator& operator=(const LiveSetupCoordinator&) = delete;

  foundation::Observable& observable() { return observable_; }

  bool isWindowPresented() const { return isWindowPresented_; }
  const std::optional<LiveAnalyticsPolicy>& analyticsPolicy() const { return analyticsPolicy_; }
  LiveSetupSystemAudioState systemAudioState() const { return systemAudioState_; }
  bool didFailToOpenMarloLive() const { return didFailToOpenMarloLive_; }

  bool canEnableSystemAudio() const;
  bool canOpenMarloLive() const;
  bool showsAnalyticsConsent() const { return analyticsPolicy_ == LiveAnalyticsPolicy::consentRequired; }
  bool isSetupCompleted() const { return persistence_->isSetupCompleted(); }

  LiveSetupAnalyticsControlling& analytics() { return analytics_; }
  const LiveSetupActions& actions() const { return actions_; }

  // Held weakly; set by the application once both exist.
  void setWindowPresenter(std::weak_ptr<LiveSetupWindowPresenting> presenter) { windowPresenter_ = std::move(presenter); }

  void start(Done done = {});
  void presentSetup(bool reloadsAnalyticsPolicy);
  void enableSystemAudio(Done done = {});
  void openMarloLive(Done done = {});
  void setAnalyticsSharing(bool enabled);
  void windowDidClose();
  void statusItemDidFailToAppear();

 private:
  using Weak = std::weak_ptr<LiveSetupCoordinator*>;
  static LiveSetupCoordinator* lock(const Weak& weak);
  void applyAnalyticsPolicy(LiveAnalyticsPolicy policy);
  void startStatusItemForCompletedSetup();
  void reportStatusItemStartFailureAndQuit();
  void failToOpen();
  void resolvePolicy(Done done);
  std::shared_ptr<LiveSetupWindowPresenting> presenter() const { return windowPresenter_.lock(); }

  std::shared_ptr<LiveSetupPersisting> persistence_;
  LiveSetupAnalyticsControlling& analytics_;
  LiveSetupActions actions_;
  LiveTelemetryReporting& telemetry_;
  dispatch::Executor& executor_;
  foundation::Observable observable_;
  std::weak_ptr<LiveSetupWindowPresenting> windowPresenter_;

  bool isWindowPresented_ = false;
  std::optional<LiveAnalyticsPolicy> analyticsPolicy_;
  LiveSetupSystemAudioState systemAudioState_ = LiveSetupSystemAudioState::ready;
  bool didFailToOpenMarloLive_ = false;

  std::shared_ptr<LiveSetupCoordinator*> self_;  // held weakly by observers and completions
};

}  // namespace marlo
