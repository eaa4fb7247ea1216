// The executor interface every queue and loop implements (the actor executor, serial queues, the
// manual executor of the tests, and later the UI's main-loop executor), plus cancellable task
// tokens and sleeps that a cancellation cuts short.
//
// Contract for implementors: post() runs jobs one at a time in FIFO order; schedule() runs a job
// once its deadline (clock().monotonicNow() + delay) has passed, timers with equal deadlines in
// the order they were scheduled; cancel() removes a timer that has not been handed to the run
// loop yet and says whether it did. A job submitted after the executor stopped is destroyed on
// the submitting thread and never runs. An implementation calls retire() first thing in its
// destructor (or its stop), so that no TaskToken reaches it afterwards.
#pragma once

#include <cstdint>
#include <memory>

#include "dispatch/clock.h"
#include "dispatch/job.h"

namespace dispatch {

// The quality-of-service class a queue or thread was created with. Recorded and reported; the
// Linux build does not map it to scheduler priorities.
enum class Priority { background, utility, normal, userInitiated, userInteractive };

const char* priorityName(Priority p) noexcept;

using TimerId = std::uint64_t;  // 0 is never a valid timer

class TaskToken;

namespace detail {
struct ExecutorLink;
struct TokenState;
}  // namespace detail

class Executor {
 public:
  virtual ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  virtual void post(Job job) = 0;
  virtual TimerId schedule(Duration delay, Job job) = 0;
  virtual bool cancel(TimerId id) = 0;
  // True on the thread that is running one of this executor's jobs.
  virtual bool isCurrent() const = 0;
  virtual const Clock& clock() const = 0;

 protected:
  Executor();
  // Cuts every TaskToken off from this executor; blocks while a token is inside cancel() on it.
  void retire();

 private:
  friend void sleep(Executor&, const TaskToken&, Duration, UniqueFunction<void(bool)>);
  std::shared_ptr<detail::ExecutorLink> link_;
};

// A cancellation flag shared by the steps of one task. Copies share the flag. cancel() is
// callable from any thread: it sets the flag and cuts every pending sleep of the task short, so
// the sleep's continuation runs promptly (on its executor) with `cancelled`. Cancelling is final.
class TaskToken {
 public:
  TaskToken();
  void cancel() const;
  bool isCancelled() const;
  bool operator==(const TaskToken& other) const { return state_ == other.state_; }

 private:
  friend void sleep(Executor&, const TaskToken&, Duration, UniqueFunction<void(bool)>);
  std::shared_ptr<detail::TokenState> state_;
};

// Waits `delay` on `executor`'s clock, then runs `continuation(cancelled)` on `executor`.
// `cancelled` is true when the token was cancelled before the continuation ran, either because
// the cancellation cut the wait short or because it came in after the deadline but before the
// continuation's turn; the continuation thus checks cancellation in the same turn as it acts.
// A token that is already cancelled gets its continuation posted at once. If the executor stops
// first, the continuation is destroyed without running.
void sleep(Executor& executor, const TaskToken& token, Duration delay, UniqueFunction<void(bool cancelled)> continuation);

// sleep() counted on the executor's continuous clock (Clock::continuousNow), so that time the
// machine spends suspended counts toward `delay`. Executors' timers run on monotonic time, so
// the wait is made of sleeps of at most `slice`, each followed by a look at the continuous
// clock: after a wake-up the continuation comes at most one slice past its deadline. The
// cancellation rules are sleep()'s.
inline constexpr Duration kContinuousSleepSlice = std::chrono::minutes(1);
void sleepContinuous(Executor& executor, const TaskToken& token, Duration delay,
                     UniqueFunction<void(bool cancelled)> continuation, Duration slice = kContinuousSleepSlice);

}  // namespace dispatch
