// Stress under ThreadSanitizer: listeners added and removed while the server reports sink
// events, and taps and aggregates destroyed while their stream delivers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dispatch/serial_queue.h"
#include "pulse_fixture.h"

// libpulse is not built with ThreadSanitizer: a mutex it allocates on its loop thread and hands
// over through its own (unseen) atomics looks unsynchronized when locked elsewhere. Only reports
// inside pa_mutex_lock are silenced; our code never runs below it.
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }

namespace pulsetest {
namespace {

using namespace ca;

using PulseThreads = PulseFixture;

TEST_F(PulseThreads, ListenersComeAndGoWhileSinkEventsArrive) {
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  const AudioObjectID speaker = backend->deviceForSinkName("speaker");
  dispatch::SerialQueue queues[2] = {dispatch::SerialQueue("listeners-a"), dispatch::SerialQueue("listeners-b")};

  // One listener stays for the whole run, so the events are seen to arrive.
  std::atomic<int> steady{0};
  auto steadyBlock = makePropertyListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) { steady.fetch_add(1); });
  const AudioObjectPropertyAddress dOut{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &dOut, &queues[0], steadyBlock), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> lateCalls{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> churners;
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&, t] {
      const AudioObjectPropertyAddress addresses[] = {
          dOut,
          {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0},
          {kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard, 0},
      };
      for (int i = 0; !stop.load(); ++i) {
        const auto& address = addresses[(i + t) % 3];
        const AudioObjectID object = address.mSelector == kAudioHardwarePropertyDefaultOutputDevice ? kAudioObjectSystemObject : speaker;
        auto removed = std::make_shared<std::atomic<bool>>(false);
        auto block = makePropertyListenerBlock([removed, &lateCalls, &calls](std::uint32_t, const AudioObjectPropertyAddress*) {
          if (removed->load()) lateCalls.fetch_add(1);
          calls.fetch_add(1);
        });
        dispatch::SerialQueue* queue = &queues[(i + t) % 2];
        if (AudioObjectAddPropertyListenerBlock(object, &address, queue, block) != 0) continue;
        std::this_thread::yield();
        EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(object, &address, queue, block), 0);
        removed->store(true);
      }
    });
  }
  for (int cycle = 0; cycle < 6; ++cycle) {
    std::string module;
    ASSERT_EQ(server_->pactl({"load-module", "module-null-sink", "sink_name=churn"}, &module), 0);
    server_->pactl({"set-default-sink", "churn"});
    server_->pactl({"set-default-sink", "speaker"});
    server_->pactl({"unload-module", module.substr(0, module.find('\n'))});
  }
  stop.store(true);
  for (auto& t : churners) t.join();
  EXPECT_TRUE(eventually([&] { return steady.load() >= 12; }));
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &dOut, &queues[0], steadyBlock), 0);
}

TEST_F(PulseThreads, TapsAndAggregatesDestroyedWhileTheirStreamDelivers) {
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  auto player = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  for (int round = 0; round < 4; ++round) {
    auto capture = std::make_unique<Capture>(48000 * 5);
    TapChain chain;
    ASSERT_EQ(chain.build(true, captureProc, capture.get()), 0);
    ASSERT_TRUE(eventually([&] { return capture->count.load() > 0; }));
    const AudioObjectID tap = chain.tap;
    const AudioObjectID aggregate = chain.aggregate;
    if (round % 2 == 0) {
      // The tap goes on one thread while the running aggregate goes on another.
      std::thread other([tap] { EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0); });
      EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
      other.join();
    } else {
      // The tap goes first, under the running aggregate.
      EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
      EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
    }
    chain.proc = nullptr;
    chain.aggregate = 0;
    chain.tap = 0;
    const int calls = capture->calls.load();
    capture.reset();  // no procedure call may touch it now
    EXPECT_GT(calls, 0);
    EXPECT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1 && server_->sinkInputSinks()[0].second == "speaker"; }));
  }
}

}  // namespace
}  // namespace pulsetest
