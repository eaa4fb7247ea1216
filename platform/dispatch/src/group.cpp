#include "dispatch/group.h"

#include <cassert>
#include <memory>

namespace dispatch {

void Group::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void Group::leave() {
  std::vector<std::pair<Executor*, Job>> ready;
  {
    std::lock_guard lock(mutex_);
    assert(count_ > 0 && "Group::leave without enter");
    if (count_ <= 0) return;
    if (--count_ > 0) return;
    ready.swap(waiters_);
    idle_.notify_all();
  }
  for (auto& [executor, job] : ready) executor->post(std::move(job));
}

bool Group::wait(Duration timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

void Group::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return count_ == 0; });
}

void Group::notify(Executor& executor, Job job) {
  {
    std::lock_guard lock(mutex_);
    if (count_ > 0) {
      waiters_.emplace_back(&executor, std::move(job));
      return;
    }
  }
  executor.post(std::move(job));
}

void async(Executor& executor, Group& group, Job job) {
  group.enter();
  // The leave must happen even if the executor drops the job (it stopped), so it rides on a
  // guard whose destructor runs whether or not the job ran.
  struct Leave {
    explicit Leave(Group* g) : group(g) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() { group->leave(); }
    Group* group;
  };
  auto guard = std::make_shared<Leave>(&group);
  executor.post([guard, job = std::move(job)]() mutable { job(); });
}

}  // namespace dispatch
