// The run loop behind ActorExecutor and SerialQueue: one thread, a FIFO of posted jobs and a
// timer table ordered by (deadline, id). Due timers move to the FIFO's tail in deadline order.
//
// Time: deadlines are on the time source's clock. On real time the thread waits for the earliest
// deadline itself. On a virtual-time driver the worker is a Participant: the thread waits without
// a time-out and the driver's fire() moves the due timers to the FIFO; the worker is idle when
// nothing is queued or running, or while its job sleeps on the driver.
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
#include "dispatch/time_source.h"

namespace dispatch::detail {

struct DriverCore;

class Worker : public std::enable_shared_from_this<Worker>, public Participant {
 public:
  enum class StopMode { dropPending, drainPosted };

  // `kind` names it in stall reports ("queue", "actor").
  static std::shared_ptr<Worker> start(std::string name, const char* kind, TimeSource& time);
  ~Worker() override;

  const Clock& clock() const { return time_.clock(); }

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
  static Worker* current();
  // Whether this worker is enrolled with the driver whose core is `core`.
  bool enrolledWith(const DriverCore* core) const { return driverCore_ == core; }
  // The worker's job is asleep on the driver (set and cleared by the driver's sleeper table).
  void setSleeping(bool sleeping);

  // Participant
  std::string describe() const override;
  std::optional<Instant> nextDeadline() const override;
  void fire(Instant now) override;
  bool idle() const override;

 private:
  Worker(std::string name, const char* kind, TimeSource& time) : name_(std::move(name)), kind_(kind), time_(time) {}
  void run();

  const std::string name_;
  const char* const kind_;
  TimeSource& time_;
  bool virtual_ = false;
  const DriverCore* driverCore_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> fifo_;
  TimerTable timers_;
  bool stopping_ = false;
  bool running_ = false;   // a job is in hand
  bool sleeping_ = false;  // that job sleeps on the driver
  bool exited_ = false;
  StopMode mode_ = StopMode::dropPending;
  std::thread thread_;
  std::thread::id threadId_;
  // Last, so it is reset first: no driver call reaches a worker whose members are going away.
  Enrollment enrollment_;
};

}  // namespace dispatch::detail
