// A live engine that keeps the engine's contract (LiveEngineService.h) without audio: a real
// actor thread, sessions that move through scripted phases, failures and snapshot floods on
// command, and a record of every apply.
//
// A fresh start publishes checking, ready and live in its own step (chunk mode "chunk32X" from
// ready on); with Options::holdStart only checking is published, and each advanceStart()
// publishes the next phase, so a test can act while a start is in progress. Stopping publishes
// stopping, then off. A failure publishes stopping, then off with the failure code, and counts
// one more published failure (the stale-token rule of apply compares against that count).
//
// Test controls and records are callable from any thread; each control is one step on the
// actor after the steps already queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Engine/LiveEngineService.h"
#include "Support/LiveTelemetryReporting.h"
#include "dispatch/actor_executor.h"

namespace marlo::fakes {

class ScriptedLiveEngine final : public LiveEngineService {
 public:
  struct Options {
    LivePitchShiftProviderFactoryRef pitchShift;        // null: unavailable
    std::shared_ptr<LiveTelemetryReporting> telemetry;  // null: reports nothing
    bool holdStart = false;
  };

  struct AppliedStep {
    DesiredLiveState state;  // as given (before clamping)
    std::uint64_t failureToken = 0;
    bool dropped = false;    // an enabling state with a stale failure token
  };

  ScriptedLiveEngine() : ScriptedLiveEngine(Options{}) {}
  explicit ScriptedLiveEngine(Options options);
  ~ScriptedLiveEngine() override;

  void apply(DesiredLiveState state, std::uint64_t failureToken, dispatch::Job done) override;
  std::shared_ptr<LiveSnapshotStream> snapshots() override;
  void shutdown(dispatch::Job done) override;

  void advanceStart();
  // The running session fails with `code`; nothing happens when none runs.
  void fail(LiveFailureCode code);
  // Publishes `count` snapshots of the current phase whose capturedFrames count up by one.
  void publishBurst(std::size_t count);
  // A running session moves to another chunk mode (published as a snapshot of the same phase).
  void adaptChunkMode(std::string mode);

  // Waits until every step queued before the call has run; false when `timeout` passed first.
  bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<AppliedStep> applied() const;
  LiveSnapshot current() const;
  int sessionStarts() const;
  std::uint64_t failuresPublished() const;

 private:
  // Actor state and steps.
  void publish(LiveSnapshot snapshot);
  LiveSnapshot sessionSnapshot(LivePhase phase) const;
  void stopSession(std::optional<LiveFailureCode> failure);
  void startSession();
  std::int64_t clampShift(std::int64_t semitones) const;

  const Options options_;
  const bool pitchShiftAvailable_;

  // Touched only on the actor.
  DesiredLiveState desired_ = DesiredLiveState::disabled();
  std::shared_ptr<LiveSnapshotStream> stream_;
  bool running_ = false;
  std::size_t startPhasesPublished_ = 0;
  std::uint64_t failures_ = 0;
  LiveSnapshot actorCurrent_ = LiveSnapshot::off();

  // The record, read from any thread.
  mutable std::mutex mutex_;
  std::vector<AppliedStep> applied_;
  LiveSnapshot current_ = LiveSnapshot::off();
  int starts_ = 0;
  std::uint64_t failuresRecord_ = 0;

  // Last: destroyed first, so the thread is joined before the state above goes.
  dispatch::ActorExecutor actor_{"scripted-live-engine"};
};

}  // namespace marlo::fakes
