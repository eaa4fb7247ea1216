// The engine's construction, its public calls (each one step on the actor), apply(), and the
// plumbing every other part uses: posting, background work and session releases.
#include "Engine/LiveStemEngine.h"

#include <algorithm>
#include <mutex>

#include "Engine/LiveSessionHandle.h"
#include "Support/LiveTelemetry.h"

namespace marlo {

using namespace std::chrono_literals;

namespace {

// Counts one job handed to the runner until the job object is gone, whether it ran or was
// dropped unrun by a closing runner.
class InFlightMark {
 public:
  explicit InFlightMark(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
  InFlightMark(InFlightMark&& other) noexcept : count_(std::move(other.count_)) {}
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;
  InFlightMark& operator=(InFlightMark&&) = delete;
  ~InFlightMark() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Runners whose threads were still inside a session release when their engine ended. Kept
// reachable and never destroyed: a BackgroundRunner's destructor would join those threads, and a
// release that hangs in an inference call must not hang the exit.
void abandonRunner(std::shared_ptr<dispatch::Runner> runner) {
  static std::mutex mutex;
  static auto* abandoned = new std::vector<std::shared_ptr<dispatch::Runner>>();
  std::lock_guard lock(mutex);
  abandoned->push_back(std::move(runner));
}

}  // namespace

LiveStemEngine::LiveStemEngine(Dependencies d)
    : time_(d.time),
      telemetry_(d.telemetry),
      diagnostics_(d.diagnostics),
      logger_(foundation::kSubsystem, "engine", d.logSink),
      route_(std::move(d.route)),
      chunkPreferences_(std::move(d.chunkPreferences)),
      isPitchShiftAvailable_(d.pitchShift && d.pitchShift->isAvailable()),
      makeSession_(std::move(d.makeSession)),
      runner_(d.runner ? std::move(d.runner) : std::make_shared<dispatch::BackgroundRunner>()),
      uuids_(d.uuids ? std::move(d.uuids) : std::make_shared<foundation::RandomUuidSource>()),
      shutdownDrainTimeout_(d.shutdownDrainTimeout),
      generation_(uuids_->next()),
      actor_(std::make_shared<dispatch::ActorExecutor>("engine", time_)) {}

LiveStemEngine::~LiveStemEngine() {
  // Nothing of the actor runs past this line, so every captured `this` below is safe; jobs
  // posted later by the runner or the route are destroyed on their posting thread.
  actor_->stop();
  // A sleep still pending holds its continuation, which holds the task's token, which holds the
  // sleep: cancelling breaks that ring now that no continuation can run any more.
  for (Task* task : {&preparationTask_, &activationTask_, &metricsTask_, &routeRebuildTask_, &outputStarvationTask_,
                     &drainTask_})
    cancel(*task);
  if (inFlight_->load() != 0) {
    logger_.error("operation=shutdown-engine state=abandoned message=A session release is still running; leaving it to process exit");
    abandonRunner(runner_);
  }
}

LiveStemEngine::SessionFactory LiveStemEngine::sessionFactory(LiveSessionCalls calls,
                                                              std::function<DeveloperConfiguration()> loadConfiguration) {
  return [calls, load = std::move(loadConfiguration)](const LiveModelProfile& profile, LiveChunkMode startingMode,
                                                      std::uint32_t sampleRate, std::uint32_t renderQuantumFrames) {
    const DeveloperConfiguration configuration = load ? load() : DeveloperConfiguration::load();
    return std::make_shared<LiveSessionHandle>(configuration, profile, startingMode, sampleRate, renderQuantumFrames,
                                               calls);
  };
}

// ---- Public calls ----------------------------------------------------------------------------

void LiveStemEngine::apply(DesiredLiveState state, std::uint64_t failureToken, dispatch::Job done) {
  post([this, state = std::move(state), failureToken, done = std::move(done)]() mutable {
    applyStep(std::move(state), failureToken);
    if (done) done();
  });
}

std::shared_ptr<LiveSnapshotStream> LiveStemEngine::snapshots() {
  auto stream = std::make_shared<LiveSnapshotStream>();
  post([this, stream] { subscribeStep(stream); });
  return stream;
}

void LiveStemEngine::shutdown(dispatch::Job done) {
  post([this, done = std::move(done)]() mutable { shutdownStep(std::move(done)); });
}

// ---- Plumbing --------------------------------------------------------------------------------

void LiveStemEngine::post(dispatch::Job job) { actor_->post(std::move(job)); }

void LiveStemEngine::runInBackground(const char* name, dispatch::Priority priority, dispatch::Job job) {
  runner_->run(name, priority, [mark = InFlightMark(inFlight_), job = std::move(job)]() mutable { job(); });
}

void LiveStemEngine::dropInBackground(std::shared_ptr<LiveSessionHandle> session) {
  if (!session) return;
  ++sessionReleasesInFlight_;
  // A stopped actor drops the report with its `this`.
  runInBackground("live-session-release", dispatch::Priority::utility,
                  [this, actor = actor_, session = std::move(session)]() mutable {
                    session.reset();
                    actor->post([this] { sessionReleaseEnded(); });
                  });
}

void LiveStemEngine::sessionReleaseEnded() {
  if (sessionReleasesInFlight_ > 0) --sessionReleasesInFlight_;
  if (sessionReleasesInFlight_ != 0 || !releaseWait_) return;
  ReleaseWait wait = std::move(*releaseWait_);
  releaseWait_.reset();
  if (!wait.token.isCancelled()) wait.next();
}

void LiveStemEngine::afterSessionReleases(const dispatch::TaskToken& token, dispatch::Job next) {
  if (sessionReleasesInFlight_ == 0) {
    next();
    return;
  }
  const std::uint64_t serial = ++releaseWaitSerial_;
  releaseWait_ = ReleaseWait{token, std::move(next), serial};
  // The continuation holds no token, so a wait that is no longer needed leaves no ring behind.
  dispatch::sleep(*actor_, token, shutdownDrainTimeout_, [this, serial](bool cancelled) {
    if (cancelled || !releaseWait_ || releaseWait_->serial != serial) return;
    logger_.error("operation=prepare-session state=release-timed-out pending=%lu message=An earlier session's release "
                  "did not end; creating the new session anyway",
                  {static_cast<unsigned long>(sessionReleasesInFlight_)});
    ReleaseWait wait = std::move(*releaseWait_);
    releaseWait_.reset();
    wait.next();
  });
}

void LiveStemEngine::cancel(Task& task) {
  if (task) task->cancel();
  task.reset();
}

std::uint64_t LiveStemEngine::hostNowNs() const { return time_.clock().hostNowNs(); }
dispatch::Instant LiveStemEngine::monotonicNow() const { return time_.clock().monotonicNow(); }

std::int64_t LiveStemEngine::clampKeyShift(std::int64_t semitones) const {
  if (!isPitchShiftAvailable_) return 0;
  return std::min<std::int64_t>(std::max<std::int64_t>(semitones, -6), 6);
}

LiveEngineMix LiveStemEngine::mixFromDesiredState() const {
  LiveEngineMix mix;
  for (const LiveStem stem : allCases<LiveStem>()) mix.stemGains[position(stem)] = desiredState_.gain(stem);
  mix.masterGain = desiredState_.masterGain;
  mix.pitchShiftSemitones = desiredState_.pitchShiftSemitones;
  return mix;
}

// ---- apply, subscription, shutdown -----------------------------------------------------------

void LiveStemEngine::applyStep(DesiredLiveState desired, std::uint64_t failureToken) {
  desired.pitchShiftSemitones = clampKeyShift(desired.pitchShiftSemitones);
  if (shutDown_) {
    // Nothing may start once the application is quitting: no stream would report it and no one
    // would stop it. The state is kept for what it is worth.
    desiredState_ = std::move(desired);
    return;
  }
  if (!desired.enabled) {
    desiredState_ = std::move(desired);
    stopResources(true);
    return;
  }
  if (failureToken < failuresPublished_) {
    logger_.info("operation=apply state=ignored message=A submission made before the latest failure was dropped");
    return;
  }
  // Stored once, here: every path below reads the new state from desiredState_.
  const bool sameModelRunning = desiredState_.enabled && desiredState_.modelID == desired.modelID;
  const bool wasShifted = desiredState_.pitchShiftSemitones != 0;
  desiredState_ = std::move(desired);
  if (sameModelRunning) {
    const bool isShifted = desiredState_.pitchShiftSemitones != 0;
    if (session_) {
      route_->setMix(mixFromDesiredState(), 5.0);
      if (wasShifted != isShifted) {
        publishAudioTransitionStatus("Audio is silent · applying key shift", AudioTransition::synchronization);
        scheduleRouteRebuild("Key shift path changed", generation_, false, AudioTransition::synchronization,
                             std::nullopt);
      } else if (currentSnapshot_.phase == LivePhase::live && !routeRebuildTask_) {
        publishMetrics(std::nullopt, std::nullopt);
      }
      return;
    }
    // The same model is being prepared: the installation reads the stored state.
    if (preparationTask_) return;
  }
  outputStarvationRecoveryTimesNs_.clear();
  fullRouteRebuildTimes_.clear();
  startFreshSession();
}

void LiveStemEngine::subscribeStep(std::shared_ptr<LiveSnapshotStream> stream) {
  if (snapshotStream_) snapshotStream_->finish();
  stream->push(currentSnapshot_);
  if (shutDown_) {
    // Nothing more will be published.
    stream->finish();
    snapshotStream_.reset();
    return;
  }
  snapshotStream_ = std::move(stream);
}

void LiveStemEngine::shutdownStep(dispatch::Job done) {
  breadcrumb(kTelemetryEngineLifecycle, kEngineShutdownBreadcrumb, {{"operation", "shutdown-engine"}});
  desiredState_.enabled = false;
  stopResources(true);
  if (snapshotStream_) snapshotStream_->finish();
  snapshotStream_.reset();
  shutDown_ = true;
  awaitDrain(monotonicNow() + shutdownDrainTimeout_, std::move(done));
}

void LiveStemEngine::awaitDrain(dispatch::Instant deadline, dispatch::Job done) {
  if (inFlight_->load() == 0) {
    if (done) done();
    return;
  }
  if (monotonicNow() >= deadline) {
    logger_.error(
        "operation=shutdown-engine state=timed-out pending=%lu message=Session release did not finish; leaving it to process exit",
        {static_cast<unsigned long>(inFlight_->load())});
    if (done) done();
    return;
  }
  if (!drainTask_) drainTask_ = dispatch::TaskToken();
  dispatch::sleep(*actor_, *drainTask_, 10ms,
                  [this, deadline, done = std::move(done)](bool) mutable { awaitDrain(deadline, std::move(done)); });
}

}  // namespace marlo
