// The one object between the interface and the live engine.
//
// In one direction every user action becomes a complete DesiredLiveState submitted to the
// engine; in the other every engine snapshot is republished, with a few derived values, for the
// popover, the recovery actions and the settings window. It also follows each Live session for
// analytics, owns the analytics consent store and retries Live after the user granted the
// system-audio permission in the settings.
//
// Observing: observable() announces every change of a published value before it is written
// (desiredState, snapshot, mixerState, separationType, mixerControlVisibility, chunkSelection,
// chunkPreferenceSummary, didResetChunkLearningWhileLive, and the consent store's changes);
// views re-read on its coalesced refresh.
//
// Submitting: submit(immediate) copies the desired state at once and cancels the previous
// submission if it is still waiting. An immediate one is handed to the engine in the same call
// and so always reaches it; a debounced one waits 16 ms on the main executor's clock and goes
// only when nothing cancelled it meanwhile. Submissions reach the engine in the order they were
// handed over, and one handed over is never interrupted. Once shutdown() began, submit() does
// nothing and no analytics session begins: the engine is stopping for good.
//
// Threads: made, used and destroyed on the main executor's thread (asserted in debug builds);
// every callback it receives arrives there. Nothing here blocks. The engine, the consent store
// and every subscription are dropped with the store, and nothing it started runs afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Analytics/LiveAnalyticsCapturing.h"
#include "Analytics/LiveAnalyticsSessionTracking.h"
#include "Audio/LivePitchShift.h"
#include "Engine/LiveEngineClient.h"
#include "Models/DesiredLiveState.h"
#include "Models/LiveChunkPreferencesRepository.h"
#include "Models/LiveMixerState.h"
#include "Models/LiveOperationalState.h"
#include "Models/LiveSeparationTypeRepository.h"
#include "Models/LiveSnapshot.h"
#include "Models/MixerControlVisibility.h"
#include "Stores/LiveAnalyticsSharingStoring.h"
#include "Support/LiveExternalURLOpening.h"
#include "Support/LiveTelemetryReporting.h"
#include "dispatch/executor.h"
#include "foundation/notification_center.h"
#include "foundation/observable.h"
#include "foundation/user_defaults.h"
#include "foundation/uuid.h"
#include "foundation/wall_clock.h"

namespace marlo {

// Kept by earlier versions; removed at every launch.
inline constexpr const char* kLegacyOutputDeviceDefaultsKey = "com.marlo.live.output-device-uid";
// Every session receives captured audio at this rate; chunk modes are learned per rate.
inline constexpr std::uint32_t kLiveCaptureSampleRate = 44100;

struct LiveSystemAudioPermissionRecovery {
  // The privacy pane was opened for a permission failure; Live is retried at the next
  // activation of the application.
  bool isWaitingForSettingsReturn = false;
  bool operator==(const LiveSystemAudioPermissionRecovery&) const = default;
};

class LiveMenuStore {
 public:
  struct Dependencies {
    dispatch::Executor* main = nullptr;               // required: the main executor
    foundation::UserDefaults* userDefaults = nullptr;  // required; outlives the store
    LiveEngineControllerFactory makeEngine;           // required: the bridge, or a fake
    LivePitchShiftProviderFactoryRef pitchShiftProviderFactory;  // null: unavailable
    std::shared_ptr<LiveAnalyticsPolicyLoading> analyticsPolicyLoader;
    std::function<bool()> isLiveSetupIncomplete;      // empty: setup counts as complete
    std::function<void()> presentLiveSetup;           // empty: does nothing
    std::vector<std::string> arguments;               // the process's, program path first

    // Analytics, telemetry and the outside world; each empty one does nothing.
    LiveAnalyticsSharingStoreFactory makeAnalyticsSharingStore;  // empty: never collecting
    LiveAnalyticsSessionTrackerFactory makeSessionTracker;       // empty: no sessions
    std::shared_ptr<LiveAnalyticsCapturing> analytics;
    std::shared_ptr<LiveTelemetryReporting> telemetry;
    std::shared_ptr<LiveExternalURLOpening> urlOpener;           // empty: every open fails
    std::string systemAudioSettingsURL = kSystemAudioSettingsURL;
    foundation::NotificationCenter* notificationCenter = nullptr;  // null: the default center
    const foundation::WallClock* wallClock = nullptr;               // null: the system's
    std::shared_ptr<foundation::UuidSource> uuidSource;             // null: random
  };

  explicit LiveMenuStore(Dependencies dependencies);
  ~LiveMenuStore();
  LiveMenuStore(const LiveMenuStore&) = delete;
  LiveMenuStore& operator=(const LiveMenuStore&) = delete;

  foundation::Observable& observable() { return observable_; }

  // Published values.
  const DesiredLiveState& desiredState() const { return desiredState_; }
  const LiveSnapshot& snapshot() const { return snapshot_; }
  const LiveMixerState& mixerState() const { return mixerState_; }
  // The popover's master slider writes the mixer here, then calls syncDesiredMixerState(),
  // recordAnalyticsMixerState() and submit(false).
  void setMixerState(LiveMixerState mixer);
  LiveSeparationType separationType() const { return separationType_; }
  const MixerControlVisibility& mixerControlVisibility() const { return mixerControlVisibility_; }
  const LiveChunkSelection& chunkSelection() const { return chunkSelection_; }
  const LiveChunkPreferenceSummary& chunkPreferenceSummary() const { return chunkPreferenceSummary_; }
  bool didResetChunkLearningWhileLive() const { return didResetChunkLearningWhileLive_; }
  bool isPitchShiftAvailable() const { return isPitchShiftAvailable_; }

  // The setup closures; the application may replace them after construction.
  bool isLiveSetupIncomplete() const;
  void presentLiveSetup() const;
  void setIsLiveSetupIncomplete(std::function<bool()> closure);
  void setPresentLiveSetup(std::function<void()> closure);

  LiveAnalyticsSharingStoring& analyticsSharingStore() { return *analyticsSharingStore_; }
  const LiveSystemAudioPermissionRecovery& systemAudioPermissionRecovery() const { return recovery_; }
  void setSystemAudioPermissionRecovery(LiveSystemAudioPermissionRecovery recovery) { recovery_ = recovery; }

  // Derived values.
  bool isEnabled() const;     // desired on, and the engine is not stopping
  bool canToggleLive() const;  // the engine is not stopping
  LiveOperationalState operationalState() const { return LiveOperationalState::of(snapshot_); }
  bool hasVisibleMixerControls() const;

  // Actions.
  void setEnabled(bool enabled, LiveAnalyticsSessionStartReason startReason);
  void setGain(double gain, LiveStem stem);
  void toggleMute(LiveStem stem);
  void toggleMasterMute();
  void setSeparationType(LiveSeparationType type);
  void setPitchShiftSemitones(std::int64_t semitones);
  void setMixerControlVisible(bool visible, MixerControl control);
  void setChunkSelection(LiveChunkSelection selection);
  void resetChunkLearning();
  void refreshChunkPreferenceSummary();
  void syncDesiredMixerState();
  void submit(bool immediate);
  // Ends the analytics session, stops every task and subscription, and shuts the engine down;
  // `done` runs on the main executor once the engine has (normal system audio is back).
  void shutdown(std::function<void()> done);

  // Analytics and permission recovery.
  void setAnalyticsSharingEnabled(bool enabled);
  void requestRetry(const std::string& telemetryMessage, const std::string& telemetryOperation);
  void openSystemAudioSettings(bool allowsAutomaticRetry);
  void recordAnalyticsMixerState();

  // For diagnostics and tests.
  bool hasAnalyticsSession() const { return analyticsSession_ != nullptr; }
  bool hasShutdownBegun() const { return shutdownBegun_; }
  std::uint64_t engineFailuresSeen() const { return engineFailuresSeen_; }

  // The mixer a separation type starts with: four stems all at 1.0; karaoke with the vocals at
  // 0.0 and the instrumental at 1.0. Nothing muted, master 1.0.
  static LiveMixerState defaultMixer(LiveSeparationType type);

 private:
  // Wraps a callback so that it does nothing once the store is gone.
  template <class F>
  auto weakly(F f);

  void assertMain() const;
  void breadcrumb(const char* category, const std::string& message, LiveTelemetryData data) const;
  void applyModelArgument();
  void handleSnapshot(const LiveSnapshot& next);
  void selectMixerFor(LiveSeparationType type);

  // Analytics (LiveMenuStoreAnalytics.cpp).
  void installObservers();
  void startPolicyLoop();
  void runPolicyLoop(dispatch::TaskToken token);
  bool isCollectionEnabled() const;
  void beginAnalyticsSession(LiveAnalyticsSessionStartReason reason);
  void endAnalyticsSessionByUser();
  void endAnalyticsSessionAtShutdown();
  void captureAnalytics(const LiveSnapshot& next);
  void handleAnalyticsEnabledIfNeeded();
  void handleAppActivation();
  void capture(LiveAnalyticsEventName name, LiveAnalyticsProperties properties) const;
  foundation::WallTime now() const;

  dispatch::Executor& main_;
  foundation::UserDefaults& userDefaults_;
  foundation::Observable observable_;
  Dependencies deps_;

  // Published.
  DesiredLiveState desiredState_ = DesiredLiveState::disabled();
  LiveSnapshot snapshot_ = LiveSnapshot::off();
  LiveMixerState mixerState_;
  LiveSeparationType separationType_ = LiveSeparationType::fourStems;
  MixerControlVisibility mixerControlVisibility_;
  LiveChunkSelection chunkSelection_;
  LiveChunkPreferenceSummary chunkPreferenceSummary_;
  bool didResetChunkLearningWhileLive_ = false;
  bool isPitchShiftAvailable_ = false;

  std::function<bool()> isLiveSetupIncomplete_;
  std::function<void()> presentLiveSetup_;
  std::map<LiveSeparationType, LiveMixerState> mixerStates_;
  LiveSystemAudioPermissionRecovery recovery_;
  std::uint64_t engineFailuresSeen_ = 0;
  bool shutdownBegun_ = false;

  std::shared_ptr<LiveChunkPreferencesRepository> chunkPreferencesRepository_;
  std::optional<LiveSeparationTypeRepository> separationTypeRepository_;
  std::optional<MixerControlVisibilityRepository> mixerControlVisibilityRepository_;
  std::unique_ptr<LiveAnalyticsSharingStoring> analyticsSharingStore_;
  std::unique_ptr<LiveAnalyticsSessionTracking> analyticsSession_;

  // The pending or running submission and the policy loop; cancelling a token cuts its sleep.
  std::optional<dispatch::TaskToken> applyTask_;
  std::optional<dispatch::TaskToken> analyticsPolicyTask_;
  foundation::ObservationToken analyticsSharingObservation_;
  foundation::NotificationCenter* notificationCenter_ = nullptr;
  foundation::ObserverToken appActivationObservation_ = 0;

  // Destroyed before the state above: joins the engine's thread.
  std::unique_ptr<LiveEngineControlling> engine_;
  // Callbacks hold this weakly; it goes first, in the destructor.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

template <class F>
auto LiveMenuStore::weakly(F f) {
  return [weak = std::weak_ptr<int>(life_), f = std::move(f)](auto&&... args) mutable {
    if (weak.expired()) return;
    f(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace marlo
