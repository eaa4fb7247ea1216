// Setup's permission check off the main thread, over a tap manager whose tap is held at a gate
// the test opens (a sound server that has not answered yet): the requests run on the probe's own
// thread while the main executor stays free, the answers come back on the main executor, and
// destroying the probe while a request is stuck returns without it, drops its answer and cancels
// its wait. Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Audio/LiveOffMainPermissionProbe.h"
#include "RecordingLiveTelemetry.h"
#include "dispatch/manual_executor.h"

namespace marlo {
namespace {

using std::chrono::milliseconds;
using Result = LiveSystemAudioPermissionResult;

constexpr auto kEventually = std::chrono::seconds(30);

// Its tap comes once the gate opens; its capture completes at once with input, and says when its
// completion (the probe's answer) has returned.
class GatedTapManager final : public LiveSystemAudioTapManaging {
 public:
  PermissionTap createPermissionTap() override {
    {
      std::lock_guard hold(mutex_);
      callers_.push_back(std::this_thread::get_id());
    }
    entered_.release();
    opened_.wait();
    return {0, 7};
  }
  void startPermissionCapture(ca::AudioObjectID, dispatch::Executor&, const dispatch::TaskToken& token,
                              CaptureCompletion completion) override {
    wasCancelled_ = token.isCancelled();
    completion(token.isCancelled() ? ca::kAudioDevicePermissionsError : ca::kAudioHardwareNoError);
    answered_.release();
  }
  ca::OSStatus destroyPermissionTap(ca::AudioObjectID) override { return ca::kAudioHardwareNoError; }

  void open() { gate_.set_value(); }
  bool waitEntered() { return entered_.try_acquire_for(kEventually); }
  bool waitAnswered() { return answered_.try_acquire_for(kEventually); }
  bool wasCancelled() const { return wasCancelled_; }
  std::vector<std::thread::id> callers() const {
    std::lock_guard hold(mutex_);
    return callers_;
  }

 private:
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
  std::counting_semaphore<64> entered_{0};
  std::counting_semaphore<64> answered_{0};
  std::atomic<bool> wasCancelled_{false};
  mutable std::mutex mutex_;
  std::vector<std::thread::id> callers_;
};

TEST(LiveOffMainPermissionProbe, AsksOnItsOwnThreadAndAnswersOnTheMainExecutor) {
  constexpr int kRequests = 4;
  auto taps = std::make_shared<GatedTapManager>();
  dispatch::ManualExecutor main;
  fakes::RecordingLiveTelemetry telemetry;
  LiveOffMainPermissionProbe probe(taps, main, telemetry);

  std::atomic<int> granted{0};
  std::vector<std::thread::id> answeredOn;
  std::vector<std::thread> askers;
  for (int i = 0; i < kRequests; ++i) {
    askers.emplace_back([&] {
      probe.requestAccess([&](Result result) {
        answeredOn.push_back(std::this_thread::get_id());  // on the main executor: one at a time
        if (result == Result::granted) ++granted;
      });
    });
  }
  for (auto& asker : askers) asker.join();
  ASSERT_TRUE(taps->waitEntered());
  // The first request is held at the gate, off this thread; nothing has come back.
  EXPECT_EQ(main.runPending(), 0u);
  ASSERT_EQ(taps->callers().size(), 1u);
  EXPECT_NE(taps->callers().front(), std::this_thread::get_id());

  taps->open();
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(taps->waitAnswered()) << "request " << i;
  EXPECT_EQ(granted.load(), 0) << "no answer runs before the main executor runs it";
  EXPECT_EQ(main.runPending(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(granted.load(), kRequests);
  EXPECT_EQ(answeredOn, std::vector<std::thread::id>(kRequests, std::this_thread::get_id()));
  for (const std::thread::id caller : taps->callers()) EXPECT_EQ(caller, taps->callers().front()) << "one queue";
}

TEST(LiveOffMainPermissionProbe, DestroyedWhileARequestIsStuckItReturnsAndDropsTheAnswer) {
  auto taps = std::make_shared<GatedTapManager>();
  dispatch::ManualExecutor main;
  fakes::RecordingLiveTelemetry telemetry;
  bool answered = false;
  {
    LiveOffMainPermissionProbe probe(taps, main, telemetry, milliseconds(0));
    probe.requestAccess([&answered](Result) { answered = true; });
    ASSERT_TRUE(taps->waitEntered());
  }  // returns with the request still at the gate

  taps->open();
  ASSERT_TRUE(taps->waitAnswered());
  EXPECT_TRUE(taps->wasCancelled()) << "the request's wait for input was cut short";
  EXPECT_EQ(main.pendingPosts(), 0u);
  main.runPending();
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace marlo
