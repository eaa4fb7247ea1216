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
  std::shared_ptr<dispatch::SerialQueue> queue;
  {
    std::lock_guard lock(mutex_);
    queue = queue_;
  }
  (queue ? *queue : arbiterQueue()).async([completion = std::move(completion)] { completion(false, std::nullopt); });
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
