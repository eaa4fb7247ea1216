#include "dispatch/executor.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace dispatch {

const char* priorityName(Priority p) noexcept {
  switch (p) {
    case Priority::background: return "background";
    case Priority::utility: return "utility";
    case Priority::normal: return "default";
    case Priority::userInitiated: return "user-initiated";
    case Priority::userInteractive: return "user-interactive";
  }
  return "default";
}

namespace detail {

// Lets a token reach an executor that may be gone: the executor clears `target` under `mutex`
// in retire(), and a token holds `mutex` for the whole of its call into the executor.
struct ExecutorLink {
  std::mutex mutex;
  Executor* target = nullptr;
};

// One pending sleep: its continuation runs at most once, from the timer or from a cancellation.
struct PendingSleep {
  std::mutex mutex;
  UniqueFunction<void(bool)> continuation;
  bool done = false;

  void fire(bool cancelled) {
    UniqueFunction<void(bool)> fn;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      fn = std::move(continuation);
    }
    fn(cancelled);
  }
  bool isDone() {
    std::lock_guard lock(mutex);
    return done;
  }
};

struct SleepRecord {
  std::shared_ptr<ExecutorLink> link;
  TimerId timer = 0;
  std::shared_ptr<PendingSleep> sleep;
};

struct TokenState {
  std::mutex mutex;
  bool cancelled = false;
  std::vector<SleepRecord> sleeps;

  bool isCancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
  void forget(const PendingSleep* s) {
    std::lock_guard lock(mutex);
    std::erase_if(sleeps, [s](const SleepRecord& r) { return r.sleep.get() == s; });
  }
};

// Cuts one sleep short: if its timer had not been handed to the run loop yet, it is removed and
// the continuation posted with `cancelled`; otherwise the timer job itself sees the flag.
void cutShort(const SleepRecord& record) {
  std::lock_guard lock(record.link->mutex);
  Executor* ex = record.link->target;
  if (ex == nullptr) return;
  if (ex->cancel(record.timer)) {
    ex->post([s = record.sleep] { s->fire(true); });
  }
}

}  // namespace detail

Executor::Executor() : link_(std::make_shared<detail::ExecutorLink>()) { link_->target = this; }

Executor::~Executor() { retire(); }

void Executor::retire() {
  std::lock_guard lock(link_->mutex);
  link_->target = nullptr;
}

TaskToken::TaskToken() : state_(std::make_shared<detail::TokenState>()) {}

bool TaskToken::isCancelled() const { return state_->isCancelled(); }

void TaskToken::cancel() const {
  std::vector<detail::SleepRecord> records;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    records.swap(state_->sleeps);
  }
  for (const auto& r : records) detail::cutShort(r);
}

void sleep(Executor& executor, const TaskToken& token, Duration delay, UniqueFunction<void(bool)> continuation) {
  auto pending = std::make_shared<detail::PendingSleep>();
  pending->continuation = std::move(continuation);
  auto state = token.state_;
  if (state->isCancelled()) {
    executor.post([pending] { pending->fire(true); });
    return;
  }
  const TimerId id = executor.schedule(delay, [pending, state] {
    state->forget(pending.get());
    pending->fire(state->isCancelled());
  });
  detail::SleepRecord record{executor.link_, id, pending};
  bool cutNow = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) {
      cutNow = true;  // cancel() ran between the check above and here
    } else if (!pending->isDone()) {
      state->sleeps.push_back(record);
    }
  }
  if (cutNow) detail::cutShort(record);
}

namespace {

void continueContinuousSleep(Executor& executor, TaskToken token, Instant deadline, Duration slice,
                             UniqueFunction<void(bool)> continuation) {
  const Duration left = deadline - executor.clock().continuousNow();
  const Duration step = left < slice ? left : slice;
  sleep(executor, token, step,
        [&executor, token, deadline, slice, continuation = std::move(continuation)](bool cancelled) mutable {
          if (cancelled || executor.clock().continuousNow() >= deadline) {
            continuation(cancelled);
            return;
          }
          continueContinuousSleep(executor, token, deadline, slice, std::move(continuation));
        });
}

}  // namespace

void sleepContinuous(Executor& executor, const TaskToken& token, Duration delay, UniqueFunction<void(bool)> continuation,
                     Duration slice) {
  if (slice.count() <= 0) slice = kContinuousSleepSlice;
  continueContinuousSleep(executor, token, executor.clock().continuousNow() + delay, slice, std::move(continuation));
}

}  // namespace dispatch
