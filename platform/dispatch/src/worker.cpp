#include "worker.h"

#include <pthread.h>

#include <vector>

#include "driver_core.h"

namespace dispatch::detail {

namespace {
thread_local Worker* tCurrentWorker = nullptr;
}  // namespace

std::shared_ptr<Worker> Worker::start(std::string name, const char* kind, TimeSource& time) {
  std::shared_ptr<Worker> w(new Worker(std::move(name), kind, time));
  // Enrolled before the thread exists, so a driver never misses a job posted right away.
  w->enrollment_ = time.enroll(*w, Rank::executor);
  w->virtual_ = static_cast<bool>(w->enrollment_);
  if (const DriverEntry* e = EnrollmentAccess::entry(w->enrollment_)) w->driverCore_ = e->core.lock().get();
  std::lock_guard lock(w->mutex_);
  w->thread_ = std::thread([self = w] { self->run(); });
  w->threadId_ = w->thread_.get_id();
  // The kernel keeps 15 characters of a thread name.
  pthread_setname_np(w->thread_.native_handle(), w->name_.substr(0, 15).c_str());
  return w;
}

Worker::~Worker() = default;

Worker* Worker::current() { return tCurrentWorker; }

bool Worker::isCurrent() const { return tCurrentWorker == this; }

bool Worker::stopped() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool Worker::post(Job job) {
  if (!job) return false;
  std::lock_guard lock(mutex_);
  if (stopping_) return false;  // `job` is destroyed on return, after the lock is released
  fifo_.push_back(std::move(job));
  wake_.notify_one();
  // Under the lock: once it is released the job may run and drop the last reference to us.
  if (virtual_) enrollment_.changed();
  return true;
}

TimerId Worker::schedule(Duration delay, Job job) {
  if (!job) return 0;
  if (delay.count() < 0) delay = Duration::zero();
  const Instant deadline = clock().monotonicNow() + delay;
  std::lock_guard lock(mutex_);
  if (stopping_) return 0;  // `job` is destroyed when this returns; the lock is released first
  bool earliest = false;
  const TimerId id = timers_.add(deadline, std::move(job), &earliest);
  if (earliest && !virtual_) wake_.notify_one();
  if (virtual_) enrollment_.changed();  // a new deadline for the driver
  return id;
}

bool Worker::cancel(TimerId id) {
  Job dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  return timers_.remove(id, dropped);
}

void Worker::setSleeping(bool sleeping) {
  std::lock_guard lock(mutex_);
  sleeping_ = sleeping;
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
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == threadId_) {
      // Stopped from one of our own jobs: joining would wait for ourselves. The thread owns a
      // reference to this worker and ends as soon as the current job returns.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // After the join a driver sees the worker gone; from its own job it stays enrolled (and busy)
  // until that job returns and the thread marks itself exited.
  if (std::this_thread::get_id() != threadId_) enrollment_.reset();
}

void Worker::run() {
  tCurrentWorker = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_ && (mode_ == StopMode::dropPending || fifo_.empty())) break;
    if (!stopping_ && !virtual_) {
      const Instant t = clock().monotonicNow();
      while (auto due = timers_.popDue(t)) fifo_.push_back(std::move(due->second));
    }
    if (fifo_.empty()) {
      if (running_) {  // just went idle: tell the driver
        running_ = false;
        lock.unlock();
        enrollment_.changed();
        lock.lock();
        continue;
      }
      if (virtual_ || timers_.empty()) {
        wake_.wait(lock);
      } else {
        const auto deadline = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timers_.earliestDeadline()));
        wake_.wait_until(lock, deadline);
      }
      continue;
    }
    running_ = true;
    Job job = std::move(fifo_.front());
    fifo_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the job's captures die before the lock is retaken
    lock.lock();
  }
  running_ = false;
  exited_ = true;
  lock.unlock();
  enrollment_.changed();
  tCurrentWorker = nullptr;
}

std::string Worker::describe() const { return std::string(kind_) + " '" + name_ + "'"; }

std::optional<Instant> Worker::nextDeadline() const {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  return timers_.earliestDeadline();
}

void Worker::fire(Instant now) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  bool moved = false;
  while (auto due = timers_.popDue(now)) {
    fifo_.push_back(std::move(due->second));
    moved = true;
  }
  if (moved) wake_.notify_one();
}

bool Worker::idle() const {
  std::lock_guard lock(mutex_);
  return exited_ || sleeping_ || (fifo_.empty() && !running_);
}

}  // namespace dispatch::detail
