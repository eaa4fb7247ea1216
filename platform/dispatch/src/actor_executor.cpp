/*
 * Runs posted and timed jobs for an actor by forwarding calls to a worker, which is started at
 * construction with the same name and time source.
 */
#include "dispatch/actor_executor.h"

#include "worker.h"

namespace dispatch {

ActorExecutor::ActorExecutor(std::string name, TimeSource& time)
    : name_(std::move(name)), time_(time), worker_(detail::Worker::start(name_, "actor", time)) {}

ActorExecutor::~ActorExecutor() { stop(); }

void ActorExecutor::post(Job job) { worker_->post(std::move(job)); }

TimerId ActorExecutor::schedule(Duration delay, Job job) { return worker_->schedule(delay, std::move(job)); }

bool ActorExecutor::cancel(TimerId id) { return worker_->cancel(id); }

bool ActorExecutor::isCurrent() const { return worker_->isCurrent(); }

void ActorExecutor::stop() {
  // Retiring first cuts the link that cancellation tokens use, so none reaches in while the worker
  // stops.
  retire();
  worker_->stop(detail::Worker::StopMode::dropPending);
}

bool ActorExecutor::isStopped() const { return worker_->stopped(); }

}  // namespace dispatch
