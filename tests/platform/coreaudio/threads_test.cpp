// The simulated server on the real clock with real IO threads: the guarantees that a stop,
// destroy or listener removal returns only after a callback in flight has returned, and the tap
// ring between two IO threads. Run under ThreadSanitizer; kept short.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "dispatch/serial_queue.h"
#include "sim_fixture.h"

using namespace ca;
using namespace std::chrono_literals;

namespace {

// Lets callbacks run on other threads while the test thread stops, removes, destroys or
// reconfigures what calls them. IO procedures report through the client pointer given at their
// creation: a Probe tells whether a call is running and how many have finished, a Ramp collects
// the captured samples. The real-clock tests wait for an event or a count, tear down, and only
// then read plain data such as the sample vector. The manual-clock test runs the same capture by
// advancing time, with a second thread reading and resizing alongside.
struct Probe {
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
};

OSStatus slowProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                  const AudioTimeStamp*, void* client) {
  auto& p = *static_cast<Probe*>(client);
  p.inside.store(true);
  std::this_thread::sleep_for(200us);
  // Counted before inside is cleared, so once inside reads false after a stop, the last call is
  // already in the count.
  p.calls.fetch_add(1);
  p.inside.store(false);
  return 0;
}

struct Ramp {
  std::vector<float> left;  // touched by the aggregate's IO thread only until it is destroyed
  std::atomic<std::size_t> heard{0};  // frames of the ramp (not silence) so far
};

// Real IO threads run when the scheduler lets them: a test waits for what it needs to have
// happened, up to a bound far beyond any scheduling delay, instead of sleeping for a guess.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = 10s) {
  // Measured on the steady clock, so a change of the system time cannot shorten or stretch the
  // bound.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

OSStatus rampProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*, AudioBufferList*,
                  const AudioTimeStamp*, void* client) {
  auto& r = *static_cast<Ramp*>(client);
  const auto* p = static_cast<const float*>(in->mBuffers[0].mData);
  // A frame is 8 bytes, two interleaved floats: a buffer of 4096 bytes holds 512 frames. Silent
  // frames are stored too but not counted in heard.
  for (std::uint32_t i = 0; i < in->mBuffers[0].mDataByteSize / 8; ++i) {
    r.left.push_back(p[2 * i]);
    if (p[2 * i] != 0.0f) r.heard.fetch_add(1);
  }
  return 0;
}

class RealtimeSim : public simtest::SimFixture {
 protected:
  RealtimeSim() : SimFixture(simaudio::Server::Config{}) {}
};

}  // namespace

TEST_F(RealtimeSim, StopAndDestroyReturnOnlyAfterTheCallbackInFlight) {
  const AudioObjectID dev = server().addOutputDevice({.bufferFrames = 64});
  Probe probe;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, slowProc, &probe, &proc), 0);
  for (int round = 0; round < 30; ++round) {
    ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
    // The remainder applies to 97 * round, so the waits spread from 500 to below 2000 us: round 0
    // waits 500, round 16 waits 552 (1552 % 1500 = 52). The stops thus fall at different points of
    // the IO cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 97 * round % 1500));
    ASSERT_EQ(AudioDeviceStop(dev, proc), 0);
    ASSERT_FALSE(probe.inside.load());
    const int calls = probe.calls.load();
    // Ten times as long as one callback sleeps, so a cycle still running after the stop would show
    // in the count.
    std::this_thread::sleep_for(2ms);
    ASSERT_EQ(probe.calls.load(), calls);
  }
  ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
  const int before = probe.calls.load();
  // A call finished since the restart proves the IO thread is running again, so the destroy below,
  // made without a stop, meets a live procedure.
  ASSERT_TRUE(eventually([&] { return probe.calls.load() > before; }));
  ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, proc), 0);
  EXPECT_FALSE(probe.inside.load());
  EXPECT_GT(probe.calls.load(), 0);
}

TEST_F(RealtimeSim, ListenerRemovalWaitsForTheCallInFlightAndMayComeFromTheListener) {
  const AudioObjectID dev = server().addOutputDevice();
  dispatch::SerialQueue queue("listener-test");
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto slow = makePropertyListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) {
    // A promise can be set only once, so this listener must be gone before the second
    // setBufferFrames below.
    entered.set_value();
    std::this_thread::sleep_for(20ms);
    finished.store(true);
  });
  const AudioObjectPropertyAddress fsiz{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(dev, &fsiz, &queue, slow), 0);
  server().setBufferFrames(dev, 256);
  // The removal now starts while the listener is in its 20 ms sleep; if it returned without
  // waiting, finished would still be false.
  entered.get_future().wait();
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(dev, &fsiz, &queue, slow), 0);
  EXPECT_TRUE(finished.load());

  // A listener that removes itself does not wait for itself.
  std::promise<OSStatus> removed;
  // Declared before the lambda that captures it by reference, because the block has to name
  // itself, and assigned before it is registered.
  ca::AudioObjectPropertyListenerBlock self;
  self = makePropertyListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) {
    removed.set_value(AudioObjectRemovePropertyListenerBlock(dev, &fsiz, &queue, self));
  });
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(dev, &fsiz, &queue, self), 0);
  server().setBufferFrames(dev, 128);
  // A removal that waited for its own call would never set the promise, and the test would hang
  // here.
  EXPECT_EQ(removed.get_future().get(), 0);
  self.reset();
}

TEST_F(RealtimeSim, CaptureAcrossTwoIOThreadsKeepsTheFrameOrder) {
  server().addOutputDevice({.bufferFrames = 256});
  server().addSource(simtest::rampSource(48000, 48000));
  auto d = CATapDescription::stereoGlobalTapButExcludeProcesses({});
  d.muteBehavior = CATapMuteBehavior::CATapMuted;
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(d, &tap), 0);
  // rampProc depends on the interleaved layout. At 512 frames against the output's 256, the two IO
  // threads work in different buffer sizes.
  server().setAggregateIOConfig({512, simaudio::InputLayout::interleavedStereo, true, simaudio::InputShape::normal});
  AudioObjectID agg = 0;
  // The aggregate refers to the tap by the uuid of its description, not by its object id.
  ASSERT_EQ(AudioHardwareCreateAggregateDevice({{"uid", "agg"}, {"taps", {{{"uid", d.uuid}}}}}, &agg), 0);
  Ramp ramp;
  ramp.left.reserve(48000);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(agg, rampProc, &ramp, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(agg, proc), 0);
  // An EXPECT, since returning here would destroy ramp while the IO thread still writes to it.
  EXPECT_TRUE(eventually([&] { return ramp.heard.load() > 1000; }));
  ASSERT_EQ(AudioHardwareDestroyAggregateDevice(agg), 0);  // joins its IO thread
  ASSERT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
  // Late wake-ups under a sanitizer may leave gaps (silence), never reordered frames.
  long last = -1;
  std::size_t heard = 0;
  for (float v : ramp.left) {
    if (v == 0.0f) continue;
    // The ramp rises by 1e-5 a frame, so 0.0025 is frame 250; rounding absorbs the float error.
    const long index = std::lround(v * 1e5);
    // Strictly greater, so a repeated frame fails as well: 250, 251, 400 passes, while 250, 250
    // does not.
    ASSERT_GT(index, last);
    last = index;
    ++heard;
  }
  EXPECT_GT(heard, 1000u);
}

TEST(ManualSim, AdvanceHandsTurnsAcrossIOThreadsWhileOthersReadAndReconfigure) {
  simaudio::Server::Config config;
  config.clock = simaudio::ClockMode::manual;
  auto server = simaudio::Server::create(config);
  ca::BackendScope scope(server);
  const AudioObjectID first = server->addOutputDevice({.bufferFrames = 128});
  // Cycles of 441 frames at 44.1 kHz last 10 ms, those of the first device 128 / 48000 s or about
  // 2.7 ms, so the two devices come due at different times.
  const AudioObjectID second = server->addOutputDevice({.sampleRate = 44100, .bufferFrames = 441});
  server->recordToMemory(first);
  server->addSource(simtest::rampSource(48000, 48000));
  auto d = CATapDescription::stereoGlobalTapButExcludeProcesses({});
  d.muteBehavior = CATapMuteBehavior::CATapMuted;
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(d, &tap), 0);
  AudioObjectID agg = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice({{"uid", "agg"}, {"taps", {{{"uid", d.uuid}}}}}, &agg), 0);
  Ramp ramp;
  ramp.left.reserve(48000);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(agg, rampProc, &ramp, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(agg, proc), 0);

  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int i = 0; !done.load(); ++i) {
      server->taps();
      server->sinkFrames(first);
      // Each resize differs from the one before: i = 10, 60 and 110 give 257, 256 and 258 frames.
      if (i % 50 == 10) server->setBufferFrames(second, 256 + i % 3);
      std::this_thread::yield();
    }
  });
  // Forty steps of 5 ms make 200 ms, or 9600 frames at 48 kHz, well within the space reserved in
  // ramp.
  for (int i = 0; i < 40; ++i) server->advance(5ms);
  done.store(true);
  other.join();
  ASSERT_EQ(AudioHardwareDestroyAggregateDevice(agg), 0);
  // On the manual clock nothing is late: the capture is gap-free.
  ASSERT_FALSE(ramp.left.empty());
  const long first0 = std::lround(ramp.left.front() * 1e5);
  // Silence is not skipped here: if the first sample decodes to 250, the one at i = 10 must be
  // 260, so a gap, a repeat or a silent frame in between fails.
  for (std::size_t i = 0; i < ramp.left.size(); ++i) ASSERT_EQ(std::lround(ramp.left[i] * 1e5), first0 + static_cast<long>(i));
}
