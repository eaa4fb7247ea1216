// The main thread's executor: jobs run on the thread of the Qt event loop, between Qt's own
// events (input, painting, socket notifiers, Qt timers).
//
// The queue is our own: a locked FIFO of posted jobs and a timer table ordered by (deadline, id),
// so every hand-over between threads goes through one std::mutex that ThreadSanitizer sees. Qt
// only wakes the loop: a posted event when work arrives (at most one outstanding), and one
// single-shot Qt::PreciseTimer armed at the earliest deadline.
//
// Ordering: posted jobs run in FIFO order; a timer whose deadline has passed moves to the FIFO's
// tail, timers with equal deadlines in the order they were scheduled. cancel() removes a timer
// that has not moved to the FIFO yet and says whether it did.
//
// Fairness: one wake-up (a drain) runs only the jobs that were queued when it began; work queued
// meanwhile waits for the next wake-up, which Qt delivers after it has looked at input and its
// own timers again. A job that keeps posting, or a flood of snapshots, therefore cannot starve
// the UI. A drain is never re-entered: a job that spins a nested event loop (which nothing here
// does, and nothing should) delays the executor's other jobs until it returns.
//
// Threads: post(), schedule(), cancel(), isCurrent() and clock() are callable from any thread.
// Construct and destroy the executor on the thread that runs the Qt event loop, with the
// QCoreApplication already created and still alive, and never from inside one of its own jobs.
// Destruction cuts every TaskToken off first, then destroys the queued jobs and timers on the
// destroying thread without running them.
//
// The clock: deadlines are read on `clock` (the system clock unless told otherwise; it must
// outlive the executor). The Qt timer waits for the time left on that clock, rounded up to whole
// milliseconds, and re-arms when it finds nothing due; on a ManualClock a timer therefore fires
// at the first wake-up after the test has moved the clock past its deadline.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "dispatch/detail/timer_table.h"
#include "dispatch/executor.h"

namespace dispatch {

class QtMainExecutor final : public Executor {
 public:
  explicit QtMainExecutor(const Clock& clock = systemClock());
  ~QtMainExecutor() override;

  void post(Job job) override;
  TimerId schedule(Duration delay, Job job) override;
  bool cancel(TimerId id) override;
  // True on the event loop's thread, inside a job or not: everything there is serialised with
  // the executor's jobs.
  bool isCurrent() const override;
  const Clock& clock() const override { return clock_; }

  std::size_t pendingPosts() const;
  std::size_t pendingTimers() const;

 private:
  class Bridge;
  friend class Bridge;

  // Runs the jobs present when it starts, then asks for another wake-up if more arrived and
  // re-arms the Qt timer. Event-loop thread only.
  void drain();
  // Posts one wake-up event unless one is outstanding. Called with mutex_ held.
  void requestWakeLocked();
  void armTimer(std::optional<Instant> earliest);

  const Clock& clock_;
  const std::thread::id loopThread_;

  mutable std::mutex mutex_;
  std::deque<Job> fifo_;
  detail::TimerTable timers_;
  bool wakePending_ = false;
  bool stopped_ = false;

  // Event-loop thread only.
  bool draining_ = false;
  std::optional<Instant> armedFor_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace dispatch
