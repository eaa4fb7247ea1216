/*
 * Runs posted and timed jobs on whichever thread drives it, against a manual clock, so no job
 * starts until a run or advance call is made. Posts and timers wait in two containers under one
 * mutex; jobs are taken out under it but run after it is released, so they may post, schedule or
 * cancel. advance() drains the posts first, then alternates one due timer with the posts that
 * followed from it.
 */
#include "dispatch/manual_executor.h"

namespace dispatch {

namespace {
thread_local const ManualExecutor* tRunning = nullptr;

struct RunningScope {
  explicit RunningScope(const ManualExecutor* e) : previous(tRunning) { tRunning = e; }
  ~RunningScope() { tRunning = previous; }
  // Restoring the outer value keeps isCurrent() right when a job of one executor drives another.
  const ManualExecutor* previous;
};
}  // namespace

ManualExecutor::ManualExecutor(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

ManualExecutor::~ManualExecutor() {
  retire();
  // Declared outside the locked block so that dropped jobs are destroyed after the unlock; a
  // capture's destructor may need mutex_ itself.
  std::deque<Job> posts;
  detail::TimerTable timers;
  {
    std::lock_guard lock(mutex_);
    posts.swap(posts_);
    timers_.takeAll(timers);
  }
}

void ManualExecutor::post(Job job) {
  if (!job) return;
  std::lock_guard lock(mutex_);
  posts_.push_back(std::move(job));
}

TimerId ManualExecutor::schedule(Duration delay, Job job) {
  if (!job) return 0;
  if (delay.count() < 0) delay = Duration::zero();
  std::lock_guard lock(mutex_);
  return timers_.add(clock_->monotonicNow() + delay, std::move(job));
}

bool ManualExecutor::cancel(TimerId id) {
  Job dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  return timers_.remove(id, dropped);
}

bool ManualExecutor::isCurrent() const { return tRunning == this; }

bool ManualExecutor::runOnePost() {
  Job job;
  {
    std::lock_guard lock(mutex_);
    if (posts_.empty()) return false;
    job = std::move(posts_.front());
    posts_.pop_front();
  }
  RunningScope scope(this);
  job();
  return true;
}

std::size_t ManualExecutor::runPending() {
  std::size_t n = 0;
  while (runOnePost()) ++n;
  return n;
}

std::optional<std::pair<Instant, Job>> ManualExecutor::popDueTimer(Instant limit) {
  std::lock_guard lock(mutex_);
  return timers_.popDue(limit);
}

std::size_t ManualExecutor::advance(Duration d) {
  if (d.count() < 0) d = Duration::zero();
  std::size_t n = runPending();
  const Instant end = clock_->monotonicNow() + d;
  // Timers added by these jobs count as well: in advance(100ms), a job firing at +30 ms that
  // schedules 50 ms ahead has that timer fired at +80 ms in the same call.
  while (auto due = popDueTimer(end)) {
    // Negative for an overdue timer; the clock ignores such a step and the job runs at the current
    // time.
    const Duration step = due->first - clock_->monotonicNow();
    clock_->advance(step);
    {
      RunningScope scope(this);
      due->second();
    }
    ++n;
    n += runPending();
  }
  clock_->advance(end - clock_->monotonicNow());
  return n;
}

std::size_t ManualExecutor::advanceToNextTimer() {
  const auto next = nextTimerIn();
  if (!next) return 0;
  return advance(*next);
}

std::size_t ManualExecutor::pendingPosts() const {
  std::lock_guard lock(mutex_);
  return posts_.size();
}

std::size_t ManualExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::optional<Duration> ManualExecutor::nextTimerIn() const {
  std::lock_guard lock(mutex_);
  const auto earliest = timers_.earliestDeadline();
  if (!earliest) return std::nullopt;
  const Duration left = *earliest - clock_->monotonicNow();
  return left.count() < 0 ? Duration::zero() : left;
}

}  // namespace dispatch
