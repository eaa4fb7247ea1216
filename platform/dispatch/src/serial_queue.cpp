/*
 * Passes jobs to a worker, wrapping each one so that the running thread is marked with this queue
 * and current() can answer. runSync() builds on the same post and adds a wait that carries an
 * exception back to the caller.
 */
#include "dispatch/serial_queue.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "worker.h"

namespace dispatch {

namespace {
thread_local SerialQueue* tCurrentQueue = nullptr;

// Marks the running thread as this queue's for the duration of one job.
struct CurrentQueueScope {
  explicit CurrentQueueScope(SerialQueue* q) : previous(tCurrentQueue) { tCurrentQueue = q; }
  ~CurrentQueueScope() { tCurrentQueue = previous; }
  SerialQueue* previous;
};
}  // namespace

SerialQueue::SerialQueue(std::string label, Priority priority, TimeSource& time)
    : label_(std::move(label)), priority_(priority), time_(time), worker_(detail::Worker::start(label_, "queue", time)) {}

SerialQueue::~SerialQueue() {
  retire();
  // The wrapped jobs hold a raw pointer to this queue, so the worker has to stop before the
  // members go.
  worker_->stop(detail::Worker::StopMode::drainPosted);
}

SerialQueue* SerialQueue::current() { return tCurrentQueue; }

void SerialQueue::post(Job job) {
  if (!job) return;
  worker_->post([this, job = std::move(job)]() mutable {
    CurrentQueueScope scope(this);
    job();
  });
}

TimerId SerialQueue::schedule(Duration delay, Job job) {
  if (!job) return 0;
  return worker_->schedule(delay, [this, job = std::move(job)]() mutable {
    CurrentQueueScope scope(this);
    job();
  });
}

bool SerialQueue::cancel(TimerId id) { return worker_->cancel(id); }

bool SerialQueue::isCurrent() const { return worker_->isCurrent(); }

void SerialQueue::runSync(UniqueFunction<void()> body) {
  // Posting from the queue's own thread would wait for a job that cannot start until the present
  // one returns.
  if (isCurrent()) {
    body();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  // Capturing locals by reference works because the caller stays blocked here until done is set.
  const bool queued = worker_->post([&] {
    CurrentQueueScope scope(this);
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
    // Notifying under the lock keeps cv alive: the waiter cannot return and destroy it until the
    // lock is released.
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  if (!queued) throw std::logic_error("sync on a queue that is being destroyed");
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

}  // namespace dispatch
