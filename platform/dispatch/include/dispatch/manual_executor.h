// An executor on virtual time for tests. Nothing runs until the test says so:
//   runPending()  runs posted jobs (and the jobs they post) until none is left;
//   advance(d)    moves the clock forward by d, firing due timers in deadline order: for each,
//                 the clock is set to its deadline, the timer runs, then posted work drains;
//                 the clock ends at start + d. Timers with equal deadlines fire in the order
//                 they were scheduled, and a timer scheduled while advancing fires in the same
//                 advance if its deadline is not past the end.
// A periodic task that sleeps 0.5 s after each tick therefore ticks at exact multiples of 0.5 s.
// Jobs run on the thread that calls runPending()/advance(); posting and scheduling are
// thread-safe, so background threads may hand results back to it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "dispatch/detail/timer_table.h"
#include "dispatch/executor.h"

namespace dispatch {

class ManualExecutor final : public Executor {
 public:
  explicit ManualExecutor(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>());
  ~ManualExecutor() override;

  void post(Job job) override;
  TimerId schedule(Duration delay, Job job) override;
  bool cancel(TimerId id) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return *clock_; }
  ManualClock& manualClock() { return *clock_; }

  std::size_t runPending();
  std::size_t advance(Duration d);
  // Jumps to the earliest timer's deadline and fires everything due then; 0 when none is set.
  std::size_t advanceToNextTimer();

  std::size_t pendingPosts() const;
  std::size_t pendingTimers() const;
  // Time left until the earliest timer, if any.
  std::optional<Duration> nextTimerIn() const;

 private:
  bool runOnePost();
  // Pops the earliest timer due at or before `limit`.
  std::optional<std::pair<Instant, Job>> popDueTimer(Instant limit);

  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mutex_;
  std::deque<Job> posts_;
  detail::TimerTable timers_;
};

}  // namespace dispatch
