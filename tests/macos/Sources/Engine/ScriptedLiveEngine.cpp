/*
 * Plays an engine session by moving snapshots through fixed phases instead of processing audio.
 * Calls that change the session post a step to one actor thread, so they take effect in the order
 * they were queued. Those steps edit the desired state and session progress without a lock, then
 * hand each new snapshot to one publishing routine. That routine feeds the current stream and a
 * mutex-guarded copy, which other threads read together with the record of applies, starts and
 * failures.
 */
#include "Engine/ScriptedLiveEngine.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <utility>

namespace marlo::fakes {

namespace {
constexpr std::array kStartPhases{LivePhase::checking, LivePhase::ready, LivePhase::live};
}

ScriptedLiveEngine::ScriptedLiveEngine(Options options)
    : options_(std::move(options)), pitchShiftAvailable_(options_.pitchShift && options_.pitchShift->isAvailable()) {}

ScriptedLiveEngine::~ScriptedLiveEngine() { actor_.stop(); }

// With a provider available, 9 becomes 6 and -8 becomes -6; without one every request becomes 0.
std::int64_t ScriptedLiveEngine::clampShift(std::int64_t semitones) const {
  return pitchShiftAvailable_ ? std::clamp<std::int64_t>(semitones, -6, 6) : 0;
}

void ScriptedLiveEngine::publish(LiveSnapshot snapshot) {
  actorCurrent_ = snapshot;
  {
    // The shared copy is updated before the push, so a reader woken by the stream finds current()
    // at least as new as what it received.
    std::lock_guard hold(mutex_);
    current_ = snapshot;
  }
  if (stream_) stream_->push(std::move(snapshot));
}

LiveSnapshot ScriptedLiveEngine::sessionSnapshot(LivePhase phase) const {
  // Starting from the last snapshot carries over values not set here, such as capturedFrames and
  // the chunk mode.
  LiveSnapshot s = actorCurrent_;
  s.phase = phase;
  s.modelID = desired_.modelID;
  s.failureCode.reset();
  s.pitchShiftSemitones = desired_.pitchShiftSemitones;
  s.backend = "Scripted CPU";
  switch (phase) {
    case LivePhase::checking: s.status = "Checking audio"; break;
    case LivePhase::ready: s.status = "Waiting for audio"; break;
    case LivePhase::live: s.status = "Live"; break;
    case LivePhase::stopping: s.status = "Stopping"; break;
    default: s.status = "Scripted"; break;
  }
  // Fills in only a missing mode, so one adapted while a held start was still at checking survives
  // into ready.
  if (phase == LivePhase::ready && !s.chunkMode) s.chunkMode = "chunk32X";
  s.audioDisposition = phase == LivePhase::live ? LiveAudioDisposition::separated : LiveAudioDisposition::silent;
  return s;
}

void ScriptedLiveEngine::stopSession(std::optional<LiveFailureCode> failure) {
  if (running_) publish(sessionSnapshot(LivePhase::stopping));
  running_ = false;
  startPhasesPublished_ = 0;
  LiveSnapshot off = LiveSnapshot::off();
  off.modelID = desired_.modelID;
  if (failure) {
    off.failureCode = failure;
    off.errorMessage = "Scripted failure";
    ++failures_;
    // This lock ends with the block because publish takes the same mutex. Counting before off goes
    // out means whoever sees the failure can already read the new count.
    std::lock_guard hold(mutex_);
    failuresRecord_ = failures_;
  }
  publish(std::move(off));
}

void ScriptedLiveEngine::startSession() {
  running_ = true;
  actorCurrent_.chunkMode.reset();
  {
    std::lock_guard hold(mutex_);
    ++starts_;
  }
  const std::size_t count = options_.holdStart ? 1 : kStartPhases.size();
  // The index advances before each publish. With holdStart it ends at 1, leaving ready and live to
  // two advanceStart() calls.
  for (startPhasesPublished_ = 0; startPhasesPublished_ < count;) publish(sessionSnapshot(kStartPhases[startPhasesPublished_++]));
}

void ScriptedLiveEngine::apply(DesiredLiveState state, std::uint64_t failureToken, dispatch::Job done) {
  actor_.post([this, state = std::move(state), failureToken, done = std::move(done)]() mutable {
    // After one failure the count is 1, so enabling with token 0 is dropped and with token 1
    // accepted. Turning off is obeyed whatever its token.
    const bool stale = state.enabled && failureToken < failures_;
    {
      std::lock_guard hold(mutex_);
      applied_.push_back({state, failureToken, stale});
    }
    if (!stale) {
      // Clamped before the comparison below, so asking for 9 while already at 6 publishes nothing.
      state.pitchShiftSemitones = clampShift(state.pitchShiftSemitones);
      const bool sameModel = running_ && state.modelID == desired_.modelID;
      const bool starting = running_ && startPhasesPublished_ < kStartPhases.size();
      const std::int64_t previousShift = desired_.pitchShiftSemitones;
      if (!state.enabled) {
        desired_ = std::move(state);
        stopSession(std::nullopt);
      } else if (sameModel && starting) {
        // A start of this model is in progress: nothing.
      } else if (sameModel) {
        desired_ = std::move(state);
        // Gains apply in place; a key-shift change is published with the running phase.
        if (desired_.pitchShiftSemitones != previousShift) publish(sessionSnapshot(actorCurrent_.phase));
      } else {
        // The old session stops before desired_ changes, so its stopping and off snapshots still
        // name the old model.
        if (running_) stopSession(std::nullopt);
        desired_ = std::move(state);
        startSession();
      }
    }
    // Runs on the actor after the step's publications, and also for a dropped state.
    if (done) done();
  });
}

std::shared_ptr<LiveSnapshotStream> ScriptedLiveEngine::snapshots() {
  auto stream = std::make_shared<LiveSnapshotStream>();
  actor_.post([this, stream] {
    // One stream is fed at a time: a new subscriber ends the previous one and first receives the
    // present snapshot.
    if (stream_) stream_->finish();
    stream_ = stream;
    stream_->push(actorCurrent_);
  });
  return stream;
}

void ScriptedLiveEngine::shutdown(dispatch::Job done) {
  actor_.post([this, done = std::move(done)]() mutable {
    if (options_.telemetry) options_.telemetry->addBreadcrumb(kTelemetryEngineLifecycle, kEngineShutdownBreadcrumb, {});
    desired_.enabled = false;
    stopSession(std::nullopt);
    if (stream_) stream_->finish();
    if (done) done();
  });
}

void ScriptedLiveEngine::advanceStart() {
  actor_.post([this] {
    if (running_ && startPhasesPublished_ < kStartPhases.size())
      publish(sessionSnapshot(kStartPhases[startPhasesPublished_++]));
  });
}

void ScriptedLiveEngine::fail(LiveFailureCode code) {
  actor_.post([this, code] {
    if (running_) stopSession(code);
  });
}

void ScriptedLiveEngine::publishBurst(std::size_t count) {
  actor_.post([this, count] {
    for (std::size_t i = 0; i < count; ++i) {
      // Each pass copies what the last one published, so from 10 a burst of 3 gives 11, 12 and 13.
      LiveSnapshot s = actorCurrent_;
      s.continuityEvent.reset();
      ++s.capturedFrames;
      publish(std::move(s));
    }
  });
}

void ScriptedLiveEngine::adaptChunkMode(std::string mode) {
  actor_.post([this, mode = std::move(mode)] {
    if (!running_) return;
    LiveSnapshot s = actorCurrent_;
    s.chunkMode = mode;
    publish(std::move(s));
  });
}

bool ScriptedLiveEngine::waitIdle(std::chrono::milliseconds timeout) {
  struct Marker {
    std::mutex mutex;
    std::condition_variable cv;
    bool reached = false;
  };
  // Shared with the queued step, which may run after a timed-out wait has returned.
  auto marker = std::make_shared<Marker>();
  actor_.post([marker] {
    std::lock_guard hold(marker->mutex);
    marker->reached = true;
    marker->cv.notify_all();
  });
  std::unique_lock lock(marker->mutex);
  return marker->cv.wait_for(lock, timeout, [&] { return marker->reached; });
}

std::vector<ScriptedLiveEngine::AppliedStep> ScriptedLiveEngine::applied() const {
  std::lock_guard hold(mutex_);
  return applied_;
}

LiveSnapshot ScriptedLiveEngine::current() const {
  std::lock_guard hold(mutex_);
  return current_;
}

int ScriptedLiveEngine::sessionStarts() const {
  std::lock_guard hold(mutex_);
  return starts_;
}

std::uint64_t ScriptedLiveEngine::failuresPublished() const {
  std::lock_guard hold(mutex_);
  return failuresRecord_;
}

}  // namespace marlo::fakes
