// The actor's executor: one thread that owns the actor's state and runs its jobs one at a time,
// posted jobs in FIFO order and timers at their deadlines on its time source's clock (real time
// by default; on a VirtualTimeDriver they run when the driver reaches them).
//
// Callable from any thread. stop() (and the destructor) drops whatever is still queued: pending
// jobs and timers are destroyed on the stopping thread, outside the executor's lock, and never
// run; the thread is joined unless stop() is called from one of the executor's own jobs, in which
// case that job finishes and the thread ends by itself.
#pragma once

#include <memory>
#include <string>

#include "dispatch/executor.h"
#include "dispatch/time_source.h"

namespace dispatch {

namespace detail {
class Worker;
}

class ActorExecutor final : public Executor {
 public:
  explicit ActorExecutor(std::string name = "actor", TimeSource& time = systemTime());
  ~ActorExecutor() override;

  void post(Job job) override;
  TimerId schedule(Duration delay, Job job) override;
  bool cancel(TimerId id) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return time_.clock(); }

  void stop();
  bool isStopped() const;
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  TimeSource& time_;
  std::shared_ptr<detail::Worker> worker_;
};

}  // namespace dispatch
