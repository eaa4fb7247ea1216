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
  arbiterQueue().async([completion = std::move(completion)] { completion(false, std::nullopt); });
}

void AVAudioRoutingArbiter::leaveArbitration() { leaves_.fetch_add(1); }

}  // namespace av
