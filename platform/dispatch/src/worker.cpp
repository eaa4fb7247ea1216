#include "worker.h"

#include <pthread.h>

#include <vector>

namespace dispatch::detail {

namespace {
thread_local const Worker* tCurrentWorker = nullptr;

Instant now() { return systemClock().monotonicNow(); }
}  // namespace

std::shared_ptr<Worker> Worker::start(std::string name) {
  std::shared_ptr<Worker> w(new Worker(std::move(name)));
  std::lock_guard lock(w->mutex_);
  w->thread_ = std::thread([self = w] { self->run(); });
  w->threadId_ = w->thread_.get_id();
  // The kernel keeps 15 characters of a thread name.
  pthread_setname_np(w->thread_.native_handle(), w->name_.substr(0, 15).c_str());
  return w;
}

const Worker* Worker::current() { return tCurrentWorker; }

bool Worker::isCurrent() const { return tCurrentWorker == this; }

bool Worker::stopped() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool Worker::post(Job job) {
  if (!job) return false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // fall through: the job is destroyed below, outside the lock
    } else {
      fifo_.push_back(std::move(job));
      wake_.notify_one();
      return true;
    }
  }
  return false;
}

TimerId Worker::schedule(Duration delay, Job job) {
  if (!job) return 0;
  if (delay.count() < 0) delay = Duration::zero();
  const Instant deadline = now() + delay;
  std::lock_guard lock(mutex_);
  if (stopping_) return 0;  // `job` is destroyed when this returns; the lock is released first
  bool earliest = false;
  const TimerId id = timers_.add(deadline, std::move(job), &earliest);
  if (earliest) wake_.notify_one();
  return id;
}

bool Worker::cancel(TimerId id) {
  Job dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  return timers_.remove(id, dropped);
}

void Worker::stop(StopMode mode) {
  std::deque<Job> droppedPosts;
  TimerTable droppedTimers;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      mode_ = mode;
      if (mode == StopMode::dropPending) droppedPosts.swap(fifo_);
      timers_.takeAll(droppedTimers);
      wake_.notify_all();
    }
  }
  droppedPosts.clear();
  droppedTimers.clear();
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == threadId_) {
    // Stopped from one of our own jobs: joining would wait for ourselves. The thread owns a
    // reference to this worker and ends as soon as the current job returns.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Worker::run() {
  tCurrentWorker = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_ && (mode_ == StopMode::dropPending || fifo_.empty())) break;
    if (!stopping_) {
      const Instant t = now();
      while (auto due = timers_.popDue(t)) fifo_.push_back(std::move(due->second));
    }
    if (fifo_.empty()) {
      if (timers_.empty()) {
        wake_.wait(lock);
      } else {
        const auto deadline = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timers_.earliestDeadline()));
        wake_.wait_until(lock, deadline);
      }
      continue;
    }
    Job job = std::move(fifo_.front());
    fifo_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the job's captures die before the lock is retaken
    lock.lock();
  }
  tCurrentWorker = nullptr;
}

}  // namespace dispatch::detail
