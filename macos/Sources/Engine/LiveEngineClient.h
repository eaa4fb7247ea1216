// The engine as the main thread sees it: LiveEngineControlling is what the store talks to, and
// LiveEngineClient is its implementation over a LiveEngineService (the bridge between the main
// executor and the engine's actor). Tests of the store put a main-thread fake in its place.
//
// Everything here is called on the main executor's thread, and every callback runs there.
//
// apply(state, failureToken, done)
//   Hands the state to the engine at once (see LiveEngineService::apply). Applies reach the
//   engine in the order they were made and are never interrupted; `done` runs on the main
//   executor once the engine's step has run (not when a session is up).
// subscribe(onSnapshot, onFinished)
//   Starts a new subscription, replacing (and silencing) the previous one. onSnapshot gets
//   every snapshot of the new stream, one call each, in order, never merged; the first is the
//   engine's current snapshot. onFinished runs once, after the last snapshot, when the engine
//   finished the stream (its shutdown does). A replaced or cancelled subscription gets nothing
//   more, not even queued snapshots.
// unsubscribe()
//   Silences the current subscription, if any.
// shutdown(done)
//   Starts the engine's shutdown; `done` runs on the main executor when it has finished (the
//   subscription, if still there, has by then received the off snapshot and, after it,
//   onFinished).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Engine/LiveEngineService.h"
#include "dispatch/executor.h"

namespace marlo {

class LiveEngineControlling {
 public:
  using SnapshotHandler = std::function<void(const LiveSnapshot&)>;

  virtual ~LiveEngineControlling() = default;
  virtual void apply(const DesiredLiveState& state, std::uint64_t failureToken, std::function<void()> done) = 0;
  virtual void subscribe(SnapshotHandler onSnapshot, std::function<void()> onFinished) = 0;
  virtual void unsubscribe() = 0;
  virtual void shutdown(std::function<void()> done) = 0;
};

// What the store calls to make its engine (the bridge in the application, a fake in tests).
using LiveEngineControllerFactory = std::function<std::unique_ptr<LiveEngineControlling>(
    std::shared_ptr<LiveChunkPreferencesRepository> chunkPreferences, LivePitchShiftProviderFactoryRef pitchShift)>;

class LiveEngineClient final : public LiveEngineControlling {
 public:
  // At most this many snapshots are handed over in one turn of the main executor; the rest
  // wait for the next turn, so a flood cannot hold the interface up.
  static constexpr int kSnapshotsPerTurn = 64;

  // `main` must outlive the client. The client owns the engine.
  LiveEngineClient(dispatch::Executor& main, std::unique_ptr<LiveEngineService> engine);
  // Silences every callback, then destroys the engine, which joins its thread.
  ~LiveEngineClient() override;
  LiveEngineClient(const LiveEngineClient&) = delete;
  LiveEngineClient& operator=(const LiveEngineClient&) = delete;

  void apply(const DesiredLiveState& state, std::uint64_t failureToken, std::function<void()> done) override;
  void subscribe(SnapshotHandler onSnapshot, std::function<void()> onFinished) override;
  void unsubscribe() override;
  void shutdown(std::function<void()> done) override;

  // A controller factory that wraps each engine `makeEngine` makes in a client on `main`.
  static LiveEngineControllerFactory factory(dispatch::Executor& main, LiveEngineServiceFactory makeEngine);

 private:
  struct Subscription;
  // Hands queued snapshots over, at most `limit` (-1: all of them), then onFinished if due.
  static void drain(dispatch::Executor& main, const std::shared_ptr<Subscription>& subscription, int limit);
  dispatch::Job toMain(std::function<void()> done);

  dispatch::Executor& main_;
  std::unique_ptr<LiveEngineService> engine_;
  std::shared_ptr<Subscription> subscription_;
  // False once the client is being destroyed; read and written on the main thread only (the
  // engine's thread only copies the pointer).
  std::shared_ptr<bool> alive_;
};

}  // namespace marlo
