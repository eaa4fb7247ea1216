// LiveStemEngine: the actor that turns the desired live state into a running separation session
// and keeps it alive (start, tick and watchdogs, route recoveries, continuity incidents,
// publication, stop, failure and shutdown). It implements LiveEngineService; read that header
// for the contract of apply(), snapshots() and shutdown().
//
// One ActorExecutor (made on the given time source: real time in the program, a
// VirtualTimeDriver in tests) owns every field below the public section. Asynchronous steps are
// continuations that carry the generation they began under and the TaskToken of their task; each
// checks both (and, where it matters, the desired state) in the same turn it acts, and a stale
// step ends quietly. Sleeps go through dispatch::sleep, so tests run on virtual time.
//
// Work that may block runs on the runner, never on the actor: session creation (loading the
// developer configuration, the model and the calibration) at userInitiated, and the release of
// every session handle at utility, once the route has let go of it (the last release joins the
// session's inference thread, which a hung inference call can hold for ever). A new session is
// created only once the releases handed out before it have ended, or `shutdownDrainTimeout`
// after it asked: an inference still running in an old session would otherwise compete with the
// new one's calibration and could make it settle, and learn, a slower chunk mode. shutdown() waits
// for those releases at most `shutdownDrainTimeout`, polling on the actor's timers, then logs
// and completes; a release still running when the engine is destroyed is left to process exit
// (the runner is deliberately not destroyed then, since a BackgroundRunner joins its threads).
//
// Decisions beyond the plain start/stop sequence:
// - An enabling apply() whose failure token is below the number of failures published is
//   dropped (it was decided before the caller saw the latest failure).
// - After shutdown() an apply() only stores the state: nothing starts that no one could see or
//   stop.
// - A user's fresh start (apply with Live off, another model, or nothing running) empties the
//   recovery windows; the engine's own restarts keep them.
// - Routing arbitration is begun from the actor and its completion posted back; the route marks
//   it active only while the asking start or rebuild is current, and otherwise leaves that
//   unmarked begin at once.
// - A stop (or failure) whose route could not destroy the tap leaves the system muted: its off
//   snapshot is a failure (audioRestoration, audio silent), never "System audio is unchanged";
//   the route retries the tap at the next stop or start and at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Audio/LiveSessionCalls.h"
#include "Engine/LiveEngineRoute.h"
#include "Engine/LiveEngineService.h"
#include "Engine/SharedLiveSessionSnapshot.h"
#include "Models/LiveError.h"
#include "Models/LiveModelProfile.h"
#include "Support/DeveloperConfiguration.h"
#include "Support/LiveTelemetrySanitizer.h"
#include "dispatch/actor_executor.h"
#include "dispatch/background_runner.h"
#include "foundation/log.h"
#include "foundation/uuid.h"

namespace marlo {

class LiveDiagnostics;
class LiveSessionHandle;
class LiveTelemetry;
class LiveTelemetryTransaction;

class LiveStemEngine final : public LiveEngineService {
 public:
  // Creates and calibrates one session; runs on the runner and may block for seconds. Throws
  // what the session bridge throws (LiveError, PlatformError).
  using SessionFactory = std::function<std::shared_ptr<LiveSessionHandle>(
      const LiveModelProfile& profile, LiveChunkMode startingMode, std::uint32_t sampleRate,
      std::uint32_t renderQuantumFrames)>;

  // The session factory of the program: loads the developer configuration (where the model files
  // are; an empty loader reads DeveloperConfiguration::load()) and then creates and calibrates a
  // session through `calls` (the core's, or a fake's in headless runs and tests).
  static SessionFactory sessionFactory(LiveSessionCalls calls,
                                       std::function<DeveloperConfiguration()> loadConfiguration = nullptr);

  struct Dependencies {
    dispatch::TimeSource& time;          // the actor's timers and every reading of now
    LiveTelemetry& telemetry;            // breadcrumbs, transactions, engine context, failures
    const LiveDiagnostics& diagnostics;  // the status file, written at every publication
    std::unique_ptr<LiveEngineRoute> route;
    std::shared_ptr<LiveChunkPreferencesRepository> chunkPreferences;
    LivePitchShiftProviderFactoryRef pitchShift;  // null: unavailable
    SessionFactory makeSession;
    std::shared_ptr<dispatch::Runner> runner;                // null: a new BackgroundRunner
    std::shared_ptr<foundation::UuidSource> uuids;           // null: random UUIDs
    std::shared_ptr<foundation::LogSink> logSink;            // null: the process's sink
    dispatch::Duration shutdownDrainTimeout = std::chrono::seconds(2);
  };

  explicit LiveStemEngine(Dependencies dependencies);
  // Stops the actor first (pending steps are dropped with their completions), then releases
  // the route. Not from the engine's own executor.
  ~LiveStemEngine() override;
  LiveStemEngine(const LiveStemEngine&) = delete;
  LiveStemEngine& operator=(const LiveStemEngine&) = delete;

  void apply(DesiredLiveState state, std::uint64_t failureToken, dispatch::Job done) override;
  std::shared_ptr<LiveSnapshotStream> snapshots() override;
  void shutdown(dispatch::Job done) override;

  // Session releases and creations handed to the runner and not yet finished.
  std::size_t backgroundWorkInFlight() const { return inFlight_->load(); }

 private:
  enum class AudioTransition { synchronization, routeRecovery };

  struct ChunkSessionPolicy {
    LiveChunkLearningContext context;
    LiveChunkStartResolution resolution;
  };
  struct PreparedSession {
    LiveModelProfile profile;
    std::shared_ptr<LiveSessionHandle> session;
    OutputDeviceDescriptor device;
    ChunkSessionPolicy chunkPolicy;
  };
  struct ContinuityIncident {
    foundation::Uuid id;
    LiveContinuityReason reason = LiveContinuityReason::audioRouteChanged;
    std::uint64_t startedAtNanoseconds = 0;
  };
  struct LatencyBreakdown {
    double modelAlignmentMs = 0, playoutBufferMs = 0, processingLatencyMs = 0, pitchShiftLatencyMs = 0,
           deviceLatencyMs = 0;
    // Sets the snapshot's latency figures: the estimated total and its parts.
    void applyTo(LiveSnapshot& snapshot) const;
  };
  using Task = std::optional<dispatch::TaskToken>;

  // Actor plumbing (LiveStemEngine.cpp).
  void post(dispatch::Job job);
  void runInBackground(const char* name, dispatch::Priority priority, dispatch::Job job);
  void dropInBackground(std::shared_ptr<LiveSessionHandle> session);
  void sessionReleaseEnded();
  void afterSessionReleases(const dispatch::TaskToken& token, dispatch::Job next);
  static void cancel(Task& task);
  std::uint64_t hostNowNs() const;
  dispatch::Instant monotonicNow() const;
  bool isCurrent(const foundation::Uuid& g) const { return generation_ == g; }
  std::int64_t clampKeyShift(std::int64_t semitones) const;
  LiveEngineMix mixFromDesiredState() const;
  void applyStep(DesiredLiveState desired, std::uint64_t failureToken);
  void subscribeStep(std::shared_ptr<LiveSnapshotStream> stream);
  void shutdownStep(dispatch::Job done);
  void awaitDrain(dispatch::Instant deadline, dispatch::Job done);

  // Starting (LiveStemEngineStart.cpp).
  void startFreshSession();
  void awaitRoutingArbitration(const foundation::Uuid& g, dispatch::UniqueFunction<void(bool stale)> next);
  void routingArbitrationBegun();
  void prepareWithDevice(const foundation::Uuid& g, const dispatch::TaskToken& token, const LiveModelProfile& profile);
  void sessionCreated(const foundation::Uuid& g, const dispatch::TaskToken& token, PreparedSession prepared);
  void failPreparation(const LiveEngineError& error, const foundation::Uuid& g, const std::string& modelID);
  void installPreparedSession(PreparedSession prepared, const foundation::Uuid& g);
  void startRouteMonitoring(const OutputDeviceDescriptor& device, const foundation::Uuid& g);
  void pollRenderHeartbeat(const foundation::Uuid& g, const dispatch::TaskToken& token, dispatch::Instant deadline);
  void startupProven(const foundation::Uuid& g);
  void startupEnded(const foundation::Uuid& g, std::optional<LiveEngineError> error);

  // The tick (LiveStemEngineTick.cpp).
  void startMetricsLoop(const foundation::Uuid& g);
  void scheduleTick(const foundation::Uuid& g, const dispatch::TaskToken& token);
  void publishPeriodicMetrics(const foundation::Uuid& g, const dispatch::TaskToken& token);
  bool monitorOutputStarvation(std::uint64_t nowNs, const foundation::Uuid& g);
  void confirmOutputStarvation(const foundation::Uuid& g, std::uint64_t beganAtNs);
  bool monitorMissingOutput(bool sourceIsActive, bool outputIsRendering, std::uint64_t nowNs, const foundation::Uuid& g);
  void resetPlaybackForSilence();
  void logSharedSessionFailure(const SharedLiveSessionSnapshot& s, const std::string& operation);
  void publishMetrics(std::optional<std::string> statusOverride, std::optional<LivePhase> phaseOverride);
  LatencyBreakdown latencyBreakdown(const LiveSessionHandle& session, const OutputDeviceDescriptor& device) const;
  std::uint32_t deviceIDForLog() const;

  // Route changes and recoveries (LiveStemEngineRecovery.cpp).
  void handleRouteChange(const MacSystemAudioRouteChange& change, const foundation::Uuid& g);
  void scheduleRouteRebuild(const std::string& reason, const foundation::Uuid& g, bool rebuildCapture,
                            AudioTransition transition, std::optional<LiveContinuityReason> continuityReason);
  void rebuildRoute(const std::string& reason, const foundation::Uuid& g, bool rebuildCapture, AudioTransition transition,
                    const dispatch::TaskToken& token);
  void rebuildWithDevice(const std::string& reason, const foundation::Uuid& g, bool rebuildCapture,
                         AudioTransition transition);
  void scheduleOutputStarvationRecovery(const std::string& reason, const foundation::Uuid& g);
  void restartForRouteConfigurationChange(const std::string& reason);
  void publishAudioTransitionStatus(const std::string& status, AudioTransition transition);

  // Publication, incidents, telemetry context and learning (LiveStemEngineTelemetry.cpp).
  void publish(LiveSnapshot snapshot);
  void beginContinuityIncident(LiveContinuityReason reason);
  void finishContinuityIncident();
  void emitRealtimeCapacityFailure(LiveRealtimeCapacityFailureTrigger trigger);
  LiveTelemetryContext telemetryContext(const std::string& operation, const LiveTelemetryContext& additions = {}) const;
  std::optional<std::string> chunkSelectionTelemetryValue() const;
  void learnStableChunkIfNeeded(const SharedLiveSessionSnapshot& s);
  void breadcrumb(const std::string& category, const std::string& message, const LiveTelemetryContext& data);

  // Stopping and failing (LiveStemEngineStop.cpp).
  void stopResources(bool emitOff);
  void fail(const LiveEngineError& error, const std::string& modelID, const std::string& operation,
            std::optional<LiveRealtimeCapacityFailureTrigger> trigger);
  LiveAudioDisposition tapDisposition() const;

  // Immutable after construction.
  dispatch::TimeSource& time_;
  LiveTelemetry& telemetry_;
  const LiveDiagnostics& diagnostics_;
  const foundation::Logger logger_;
  const std::unique_ptr<LiveEngineRoute> route_;
  const std::shared_ptr<LiveChunkPreferencesRepository> chunkPreferences_;
  const bool isPitchShiftAvailable_;
  const SessionFactory makeSession_;
  const std::shared_ptr<dispatch::Runner> runner_;
  const std::shared_ptr<foundation::UuidSource> uuids_;
  const dispatch::Duration shutdownDrainTimeout_;
  const std::shared_ptr<std::atomic<std::size_t>> inFlight_ = std::make_shared<std::atomic<std::size_t>>(0);

  // Actor state.
  DesiredLiveState desiredState_ = DesiredLiveState::disabled();
  LiveSnapshot currentSnapshot_ = LiveSnapshot::off();
  std::shared_ptr<LiveSnapshotStream> snapshotStream_;
  std::shared_ptr<LiveSessionHandle> session_;
  std::optional<OutputDeviceDescriptor> device_;
  std::optional<ChunkSessionPolicy> chunkSessionPolicy_;
  foundation::Uuid generation_;
  Task preparationTask_, activationTask_, metricsTask_, routeRebuildTask_, outputStarvationTask_;
  Task drainTask_;  // shutdown's wait for the session releases
  // Session releases handed to the runner whose end has not come back to the actor yet, and the
  // session creation waiting for them (with the token of its start and the serial of its wait).
  std::size_t sessionReleasesInFlight_ = 0;
  struct ReleaseWait {
    dispatch::TaskToken token;
    dispatch::Job next;
    std::uint64_t serial = 0;
  };
  std::optional<ReleaseWait> releaseWait_;
  std::uint64_t releaseWaitSerial_ = 0;
  std::optional<std::uint64_t> outputStarvationBeganAtNs_;
  std::vector<std::uint64_t> outputStarvationRecoveryTimesNs_;
  std::vector<dispatch::Instant> fullRouteRebuildTimes_;
  std::optional<dispatch::Instant> lastTelemetryContextUpdate_;
  std::optional<LivePhase> lastTelemetryPhase_;
  std::shared_ptr<LiveTelemetryTransaction> sessionTransaction_;
  std::optional<std::uint64_t> missingOutputBeganAtNs_;
  bool missingOutputRecoveryAttempted_ = false;
  std::optional<ContinuityIncident> activeContinuityIncident_;
  std::uint64_t failuresPublished_ = 0;
  bool shutDown_ = false;
  bool arbitrationPending_ = false;
  std::vector<std::pair<foundation::Uuid, dispatch::UniqueFunction<void(bool)>>> arbitrationWaiters_;

  // Last, so that it is built after the state it serves; the destructor stops it explicitly.
  const std::shared_ptr<dispatch::ActorExecutor> actor_;
};

}  // namespace marlo
