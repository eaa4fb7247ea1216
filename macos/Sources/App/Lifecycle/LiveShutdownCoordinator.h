// Runs the application's graceful shutdown exactly once, however many callers ask and whenever
// they ask, and records when it has finished.
//
//   shutdown(done), first call   ─▶ the run is stored, then the action starts on the next turn
//                                   of the main executor; when it finishes: isShutdownComplete
//                                   becomes true, then every waiter's `done` runs, in the order
//                                   they asked
//   shutdown(done) while running ─▶ waits for the same run (the action is not started again)
//   shutdown(done) after the end ─▶ `done` runs at once, inside the call
//
// The run is never cancelled and never cleared, so the action runs at most once per process.
// Callers: the delegate (every request to quit) and the update controller, which sets
// permitsTerminationBeforeShutdownCompletes when its 5 s wait for the shutdown runs out, so
// that the delegate lets the updater's termination through without waiting.
//
// Main thread only (the executor given, which must outlive the coordinator). The action calls
// its completion once, on the main thread, possibly much later; a completion arriving after the
// coordinator was destroyed does nothing.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "App/Update/LiveShutdownCoordinating.h"
#include "dispatch/executor.h"

namespace marlo {

class LiveShutdownCoordinator final : public LiveShutdownCoordinating {
 public:
  using Done = std::function<void()>;
  using Action = std::function<void(Done done)>;

  LiveShutdownCoordinator(Action action, dispatch::Executor& mainExecutor);
  LiveShutdownCoordinator(const LiveShutdownCoordinator&) = delete;
  LiveShutdownCoordinator& operator=(const LiveShutdownCoordinator&) = delete;

  void shutdown(Done done) override;

  bool hasStarted() const { return started_; }
  bool isShutdownComplete() const { return complete_; }
  bool permitsTerminationBeforeShutdownCompletes() const override { return permitsEarlyTermination_; }
  void setPermitsTerminationBeforeShutdownCompletes(bool permits) override { permitsEarlyTermination_ = permits; }

 private:
  void finish();

  Action action_;
  dispatch::Executor& executor_;
  bool started_ = false;
  bool complete_ = false;
  bool permitsEarlyTermination_ = false;
  std::vector<Done> waiters_;
  std::shared_ptr<LiveShutdownCoordinator*> self_;  // held weakly by the action's completion
};

// The steps of the application's shutdown action, in order: the store's shutdown (Live off,
// normal system audio back, the analytics session closed), then a flush of telemetry (at most
// 2 s) if it was started, then a flush of analytics if it is collecting. An empty step is
// skipped. The flushes are read when the store's shutdown has finished.
struct LiveShutdownSteps {
  std::function<void(std::function<void()> done)> shutdownStore;
  std::function<bool()> isTelemetryStarted;
  std::function<void()> flushTelemetry;  // the 2 s bound is the flush's own
  std::function<bool()> isAnalyticsCollecting;
  std::function<void()> flushAnalytics;
};

LiveShutdownCoordinator::Action makeLiveShutdownAction(LiveShutdownSteps steps);

}  // namespace marlo
