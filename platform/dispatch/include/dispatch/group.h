// A dispatch group: counts work in flight; wait() blocks until the count is zero, notify() runs a
// job on an executor once it is. All members are callable from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "dispatch/executor.h"

namespace dispatch {

class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  // Outstanding notify() jobs that never fired are destroyed, not run.
  ~Group() = default;

  void enter();
  // A leave() without a matching enter() is a programming error; it is ignored (and asserts in
  // debug builds) rather than driving the count negative.
  void leave();

  // Returns true when the count reached zero within `timeout`.
  bool wait(Duration timeout);
  void wait();

  // Posts `job` to `executor` as soon as the count is zero (at once if it is zero now). The
  // executor must outlive the notification.
  void notify(Executor& executor, Job job);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  long count_ = 0;
  std::vector<std::pair<Executor*, Job>> waiters_;
};

// Enters `group`, runs `job` on `executor` and leaves the group after it.
void async(Executor& executor, Group& group, Job job);

}  // namespace dispatch
