/*
 * Runs jobs on threads of their own in one class, and in the other holds them until asked.
 * BackgroundRunner starts a thread per job and keeps its handle in a shared state; a finished job
 * only marks its entry, and a later run(), waitIdle() or the destructor joins the thread.
 * DeferredRunner keeps a first-in, first-out queue and runs its jobs on the thread that calls
 * runNext() or runAll().
 */
#include "dispatch/background_runner.h"

#include <pthread.h>

namespace dispatch {

struct BackgroundRunner::State {
  struct Entry {
    std::thread thread;
    bool finished = false;
  };
  std::mutex mutex;
  std::condition_variable idle;
  std::list<std::shared_ptr<Entry>> entries;
  std::size_t running = 0;
  bool closed = false;

  // Takes the threads whose job has returned, to be joined outside the lock.
  void reap(std::vector<std::thread>& out) {
    for (auto it = entries.begin(); it != entries.end();) {
      if ((*it)->finished) {
        out.push_back(std::move((*it)->thread));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
};

// Each thread's closure shares ownership of the state, so a detached thread can still lock the
// mutex and mark its entry after the runner is gone.
BackgroundRunner::BackgroundRunner() : state_(std::make_shared<State>()) {}

BackgroundRunner::~BackgroundRunner() {
  std::list<std::shared_ptr<State::Entry>> entries;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    entries.swap(state_->entries);
  }
  const auto self = std::this_thread::get_id();
  for (auto& e : entries) {
    if (!e->thread.joinable()) continue;
    if (e->thread.get_id() == self) {
      e->thread.detach();  // our own job is destroying us; it returns right after
    } else {
      e->thread.join();
    }
  }
}

void BackgroundRunner::run(std::string name, Priority priority, Job job) {
  (void)priority;  // Linux threads of this program all run at one scheduler level
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || !job) return;
    state_->reap(finished);
    auto entry = std::make_shared<State::Entry>();
    state_->entries.push_back(entry);
    ++state_->running;
    // Started under the lock, so the job cannot mark its entry finished before the thread handle
    // is stored there.
    entry->thread = std::thread([state = state_, entry, job = std::move(job)]() mutable {
      job();
      // Frees the job's captures before the running count drops, so they are gone once waitIdle()
      // returns true.
      job = nullptr;
      std::lock_guard l(state->mutex);
      entry->finished = true;
      --state->running;
      state->idle.notify_all();
    });
    // Linux allows 15 characters plus the terminator and refuses a longer name, hence the cut.
    pthread_setname_np(entry->thread.native_handle(), name.substr(0, 15).c_str());
  }
  for (auto& t : finished) t.join();
}

bool BackgroundRunner::waitIdle(Duration timeout) {
  std::vector<std::thread> finished;
  bool idle;
  {
    std::unique_lock lock(state_->mutex);
    idle = state_->idle.wait_for(lock, timeout, [this] { return state_->running == 0; });
    state_->reap(finished);
  }
  for (auto& t : finished) t.join();
  return idle;
}

std::size_t BackgroundRunner::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

void DeferredRunner::run(std::string name, Priority priority, Job job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Item{Pending{std::move(name), priority}, std::move(job)});
}

bool DeferredRunner::runNext() {
  Item item;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    item = std::move(queue_.front());
    queue_.pop_front();
  }
  // Runs outside the lock, so a job may call run() on this object; runAll() then picks that job up
  // too.
  if (item.job) item.job();
  return true;
}

std::size_t DeferredRunner::runAll() {
  std::size_t n = 0;
  while (runNext()) ++n;
  return n;
}

std::vector<DeferredRunner::Pending> DeferredRunner::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<Pending> out;
  for (const auto& i : queue_) out.push_back(i.info);
  return out;
}

}  // namespace dispatch
