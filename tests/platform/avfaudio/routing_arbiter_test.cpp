// The routing arbiter's completions on virtual time, as the headless runner uses them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "avfaudio/routing_arbiter.h"
#include "dispatch/virtual_time_driver.h"

using namespace av;

namespace {

// A queue on virtual time runs what is posted to it at once, on its own thread; only its timers
// wait for the driver. So the completion may run before the advance or during it, and by the
// time the advance returns (the driver waits for the queue to go idle) it has run, at the
// advance's start.
TEST(RoutingArbiter, OnADriverTheCompletionHasRunWhenTheNextAdvanceReturns) {
  auto& arbiter = AVAudioRoutingArbiter::shared();
  dispatch::VirtualTimeDriver driver;
  arbiter.useTimeSource(driver);
  std::atomic<int> completions{0};
  std::atomic<std::int64_t> at{-1};
  arbiter.beginArbitration(AVAudioRoutingArbitrationCategory::playAndRecord, [&](bool, const std::optional<Error>&) {
    at = driver.now().count();
    ++completions;
  });
  const auto before = driver.now().count();
  driver.advance(std::chrono::milliseconds(5));
  EXPECT_EQ(completions.load(), 1);
  EXPECT_EQ(at.load(), before) << "at the advance's start, not wherever a thread got to";
  arbiter.resetTimeSource();
  // Back on the arbiter's own queue.
  std::promise<void> done;
  arbiter.beginArbitration(AVAudioRoutingArbitrationCategory::playAndRecord,
                           [&](bool, const std::optional<Error>&) { done.set_value(); });
  done.get_future().get();
}

}  // namespace
