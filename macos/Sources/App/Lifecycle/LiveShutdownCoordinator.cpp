/*
 * Runs one shutdown action for many callers and builds the action that stops the store and then
 * flushes. Callers queue in a waiter list, a posted task starts the action, and its completion
 * leads to finish(), which releases the list. Weak tokens guard both the task and the completion.
 */
#include "App/Lifecycle/LiveShutdownCoordinator.h"

#include <utility>

namespace marlo {

LiveShutdownCoordinator::LiveShutdownCoordinator(Action action, dispatch::Executor& mainExecutor)
    : action_(std::move(action)), executor_(mainExecutor), self_(std::make_shared<LiveShutdownCoordinator*>(this)) {}

void LiveShutdownCoordinator::shutdown(Done done) {
  if (complete_) {
    if (done) done();
    return;
  }
  if (done) waiters_.push_back(std::move(done));
  if (started_) return;
  // The run is recorded before anything is awaited: a caller arriving before the action has
  // even begun joins this run.
  started_ = true;
  executor_.post([weak = std::weak_ptr<LiveShutdownCoordinator*>(self_)] {
    auto strong = weak.lock();
    if (!strong) return;
    LiveShutdownCoordinator& self = **strong;
    if (!self.action_) {
      self.finish();
      return;
    }
    // Shared by the copies of the completion, so a second call through another copy is caught too.
    auto finished = std::make_shared<bool>(false);
    self.action_([weak, finished] {
      if (*finished) return;  // the action answers once; a second answer changes nothing
      *finished = true;
      if (auto s = weak.lock()) (**s).finish();
    });
  });
}

void LiveShutdownCoordinator::finish() {
  complete_ = true;
  // The list is emptied first: a waiter that calls shutdown() again gets its answer at once and
  // cannot alter the list being walked.
  auto waiters = std::exchange(waiters_, {});
  for (auto& done : waiters) done();
}

LiveShutdownCoordinator::Action makeLiveShutdownAction(LiveShutdownSteps steps) {
  // Shared ownership keeps the steps alive until the store's completion runs, even if the action
  // is gone by then.
  return [steps = std::make_shared<LiveShutdownSteps>(std::move(steps))](LiveShutdownCoordinator::Done done) {
    auto flushes = [steps, done = std::move(done)] {
      if (steps->flushTelemetry && steps->isTelemetryStarted && steps->isTelemetryStarted()) steps->flushTelemetry();
      if (steps->flushAnalytics && steps->isAnalyticsCollecting && steps->isAnalyticsCollecting()) {
        steps->flushAnalytics();
      }
      if (done) done();
    };
    if (steps->shutdownStore) {
      steps->shutdownStore(std::move(flushes));
    } else {
      flushes();
    }
  };
}

}  // namespace marlo
