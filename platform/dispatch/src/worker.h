// The run loop behind ActorExecutor and SerialQueue: one thread, a FIFO of posted jobs and a
// timer heap ordered by (deadline, id). Due timers move to the FIFO's tail in deadline order.
//
// The thread holds a shared_ptr to the Worker, so stopping from one of its own jobs (the owner
// destroyed by the last job that referenced it) is safe: the thread is then released instead of
// joined and exits after that job returns.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "dispatch/detail/timer_table.h"
#include "dispatch/executor.h"

namespace dispatch::detail {

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  enum class StopMode { dropPending, drainPosted };

  static std::shared_ptr<Worker> start(std::string name);

  // Both return false (and destroy the job outside the lock) once the worker stopped.
  bool post(Job job);
  TimerId schedule(Duration delay, Job job);  // 0 when stopped
  bool cancel(TimerId id);
  bool isCurrent() const;
  // Stops accepting work. dropPending destroys queued jobs and timers on the calling thread;
  // drainPosted lets the thread finish the jobs already posted and destroys only the timers.
  // Joins the thread unless called from it. Idempotent.
  void stop(StopMode mode);
  bool stopped() const;

  // The worker whose job the calling thread is running, or null.
  static const Worker* current();

 private:
  explicit Worker(std::string name) : name_(std::move(name)) {}
  void run();

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> fifo_;
  TimerTable timers_;
  bool stopping_ = false;
  StopMode mode_ = StopMode::dropPending;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace dispatch::detail
