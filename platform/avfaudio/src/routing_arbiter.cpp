/*
 * Answers arbitration requests without arbitrating: a completion is called with false and no
 * error, asynchronously on a serial queue. Completions can be held back and released later, and
 * the queue can be swapped for one driven by another time source.
 */
#include "avfaudio/routing_arbiter.h"

#include <memory>

#include "dispatch/serial_queue.h"

namespace av {

namespace {
dispatch::SerialQueue& arbiterQueue() {
  static dispatch::SerialQueue queue("av-routing-arbiter", dispatch::Priority::userInitiated);
  return queue;
}
}  // namespace

AVAudioRoutingArbiter& AVAudioRoutingArbiter::shared() {
  static AVAudioRoutingArbiter arbiter;
  return arbiter;
}

void AVAudioRoutingArbiter::beginArbitration(AVAudioRoutingArbitrationCategory, Completion completion) {
  begins_.fetch_add(1);
  if (!completion) return;
  {
    std::lock_guard lock(mutex_);
    // Tested and queued under one lock, so a release cannot slip in between and leave this
    // completion behind.
    if (holding_) {
      held_.push_back(std::move(completion));
      return;
    }
  }
  complete(std::move(completion));
}

void AVAudioRoutingArbiter::complete(Completion completion) {
  std::shared_ptr<dispatch::SerialQueue> queue;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps the queue alive while the job is posted outside the lock.
    queue = queue_;
  }
  (queue ? *queue : arbiterQueue()).async([completion = std::move(completion)] { completion(false, std::nullopt); });
}

void AVAudioRoutingArbiter::holdCompletions() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

std::size_t AVAudioRoutingArbiter::releaseHeldCompletions() {
  std::vector<Completion> held;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    // Taken out under the lock but completed after it, because complete() locks mutex_ itself.
    held.swap(held_);
  }
  for (Completion& completion : held) complete(std::move(completion));
  // Moving the elements out does not shrink the vector, so this is still the number released.
  return held.size();
}

std::size_t AVAudioRoutingArbiter::heldCompletions() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void AVAudioRoutingArbiter::useTimeSource(dispatch::TimeSource& time) {
  auto queue = std::make_shared<dispatch::SerialQueue>("av-routing-arbiter", dispatch::Priority::userInitiated, time);
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}

void AVAudioRoutingArbiter::resetTimeSource() {
  std::shared_ptr<dispatch::SerialQueue> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(queue_);
  }
  // The last reference goes here, outside the lock: the queue's destructor waits for a job.
}

void AVAudioRoutingArbiter::leaveArbitration() { leaves_.fetch_add(1); }

}  // namespace av
