// Stress under ThreadSanitizer: threads that read the default output and make and destroy taps
// (each of which may connect again) while the server is killed and started again underneath.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "pulse_fixture.h"

// libpulse is not built with ThreadSanitizer: a mutex it allocates on its loop thread and hands
// over through its own (unseen) atomics looks unsynchronized when locked elsewhere. Only reports
// inside pa_mutex_lock are silenced; our code never runs below it.
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }

namespace pulsetest {
namespace {

using namespace ca;

ca::AudioObjectID readDefaultOutput() {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  AudioObjectID device = 0;
  std::uint32_t size = sizeof device;
  return AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) == 0 ? device : 0;
}

using PulseReconnectThreads = PulseFixture;

TEST_F(PulseReconnectThreads, ReadsAndTapsOnManyThreadsWhileTheServerRestarts) {
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  std::atomic<bool> stop{false};
  std::mutex keptMutex;
  std::vector<AudioObjectID> kept;  // taps whose destroy failed: tried again at the end
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        (void)readDefaultOutput();
        CATapDescription description = CATapDescription::stereoGlobalTapButExcludeProcesses({});
        description.muteBehavior = (i + t) % 2 ? CATapMuteBehavior::CATapMuted : CATapMuteBehavior::CATapUnmuted;
        AudioObjectID tap = 0;
        if (AudioHardwareCreateProcessTap(description, &tap) != 0) continue;
        const OSStatus destroyed = AudioHardwareDestroyProcessTap(tap);
        if (destroyed != 0 && destroyed != kAudioHardwareBadObjectError) {
          std::lock_guard hold(keptMutex);
          kept.push_back(tap);
        }
      }
    });
  }
  std::string error;
  for (int cycle = 0; cycle < 3; ++cycle) {
    std::this_thread::sleep_for(100ms);  // some rounds on the running server
    server_->stop();
    ASSERT_TRUE(server_->restart(&error)) << error;
  }
  std::this_thread::sleep_for(100ms);
  stop.store(true);
  for (auto& t : threads) t.join();

  EXPECT_TRUE(eventually([&] { return readDefaultOutput() != 0; }));
  EXPECT_TRUE(backend->connected());
  for (AudioObjectID tap : kept) {
    const OSStatus destroyed = AudioHardwareDestroyProcessTap(tap);
    EXPECT_TRUE(destroyed == 0 || destroyed == kAudioHardwareBadObjectError) << destroyed;
  }
  // Whatever was made on the running server is gone again, and a mute still works.
  EXPECT_TRUE(eventually([&] {
    for (const auto& name : server_->sinkNames())
      if (name.rfind("marlo_live_capture_", 0) == 0) return false;
    return true;
  }));
  Capture capture;
  TapChain chain;
  EXPECT_EQ(chain.build(true, captureProc, &capture), 0);
}

}  // namespace
}  // namespace pulsetest
