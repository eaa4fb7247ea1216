// PipeWire held at long cycles (clock.force-quantum, as users set it against crackles): the
// backend reports the cycle the server runs at, renders a playback request of one cycle in one
// buffer, and a capture started after our output and the tap's own reader still gets its audio
// every cycle (PipeWire 0.3.65's pulse server hands a record stream made on a connection after
// another stream of that connection over in bursts up to seconds apart).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "dispatch/clock.h"
#include "pulse_fixture.h"

namespace pulsetest {
namespace {

using namespace ca;
using namespace std::chrono_literals;

constexpr std::uint32_t kCycle = 1024;  // frames at the speaker's 48 kHz

// Our own output on the speaker: silence, noting the largest buffer it was asked to render.
struct Output {
  std::atomic<std::uint32_t> largest{0};
};

OSStatus outputProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out,
                    const AudioTimeStamp*, void* client) {
  if (!out || out->mNumberBuffers == 0) return 0;
  const AudioBuffer& b = out->mBuffers[0];
  const auto frames = static_cast<std::uint32_t>(b.mDataByteSize / (std::max<std::uint32_t>(b.mNumberChannels, 1) * sizeof(float)));
  auto& o = *static_cast<Output*>(client);
  if (frames > o.largest.load(std::memory_order_relaxed)) o.largest.store(frames, std::memory_order_relaxed);
  return 0;
}

// When each capture buffer arrived (host ns), preallocated.
struct Arrivals {
  std::array<std::uint64_t, 8192> at{};
  std::atomic<std::size_t> count{0};
};

OSStatus arrivalProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*, AudioBufferList*,
                     const AudioTimeStamp*, void* client) {
  auto& a = *static_cast<Arrivals*>(client);
  if (!in || in->mNumberBuffers == 0 || in->mBuffers[0].mDataByteSize < 2 * sizeof(float)) return 0;
  const std::size_t n = a.count.load(std::memory_order_relaxed);
  if (n < a.at.size()) {
    a.at[n] = dispatch::hostTimeNowNs();
    a.count.store(n + 1, std::memory_order_release);
  }
  return 0;
}

std::uint32_t uint32Of(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
  std::uint32_t value = 0;
  std::uint32_t size = sizeof(value);
  EXPECT_EQ(AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value), 0) << selector;
  return value;
}

// Whether a thread of process `pid` runs at real-time priority (SCHED_FIFO or SCHED_RR: the
// policy, field 41 of its stat line).
bool hasRealtimeThread(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string stat = readText(task.path().string() + "/stat");
    const auto close = stat.rfind(')');  // the name may hold spaces
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 41 && fields >> field; ++i)
      if (i == 41 && (field == "1" || field == "2")) return true;
  }
  return false;
}

class PipeWireLongCycles : public PulseFixture {
 protected:
  ServerKind serverKind() const override { return ServerKind::pipewire; }
};

TEST_F(PipeWireLongCycles, TheCycleIsReportedAndACaptureStartedAfterOurOutputGetsEveryCycle) {
  if (findProgram("pw-metadata").empty()) GTEST_SKIP() << "pw-metadata is not installed (Debian: pipewire-bin)";
  // Its pulse server's data thread, as a desktop's runs it; only then do the bursts show.
  if (!hasRealtimeThread(server_->pid()))
    GTEST_SKIP() << "PipeWire could not run its graph at real-time priority here (no right to it), as a desktop's does";
  ASSERT_EQ(run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(kCycle)}, server_->env()), 0);
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  const AudioObjectID speaker = backend->deviceForSinkName("speaker");
  ASSERT_NE(speaker, 0u);
  EXPECT_EQ(uint32Of(speaker, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal), kCycle);
  // Our playback keeps three 10 ms requests queued beyond the cycle.
  EXPECT_EQ(uint32Of(speaker, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput), 3 * 480u);

  auto player = server_->paplay(tone440_);
  ASSERT_NE(player, nullptr);
  Output output;
  AudioDeviceIOProcID out = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(speaker, outputProc, &output, &out), 0);
  ASSERT_EQ(AudioDeviceStart(speaker, out), 0);
  // The capture after our output and after the tap's reader of the same monitor.
  Arrivals arrivals;
  TapChain chain;
  ASSERT_EQ(chain.build(true, arrivalProc, &arrivals), 0);
  EXPECT_EQ(uint32Of(chain.aggregate, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal), kCycle);
  std::this_thread::sleep_for(6500ms);
  chain.teardown();
  AudioDeviceStop(speaker, out);
  AudioDeviceDestroyIOProcID(speaker, out);

  EXPECT_EQ(output.largest.load(), kCycle) << "a request of one cycle is rendered in one buffer";
  // How long the capture waited beyond two cycles for its buffers, in all, the half second after
  // its start left out (the capture sink starts up). A stream alone on its connection gets a
  // buffer every cycle: nothing beyond two cycles in the runs measured here, while a busy machine
  // may still delay the loop thread by up to about 100 ms now and then. The bursts came a tenth of
  // a second to seconds apart, their waits adding up to 1.8 to 4.5 s in these six seconds. Three
  // tenths of a second tell them apart.
  const std::size_t count = arrivals.count.load(std::memory_order_acquire);
  ASSERT_GT(count, 2u);
  const std::uint64_t cycleNs = std::uint64_t{kCycle} * 1'000'000'000 / 48000;
  const std::uint64_t settled = arrivals.at[0] + 500'000'000;
  std::uint64_t late = 0, longest = 0;
  for (std::size_t i = 1; i < count; ++i) {
    if (arrivals.at[i - 1] < settled) continue;
    const std::uint64_t gap = arrivals.at[i] - arrivals.at[i - 1];
    longest = std::max(longest, gap);
    if (gap > 2 * cycleNs) late += gap - 2 * cycleNs;
  }
  EXPECT_LE(late, 300'000'000u) << "ns the capture waited beyond two cycles, over " << count
                                << " buffers; the longest wait " << longest << " ns";
  EXPECT_GT(arrivals.at[count - 1], arrivals.at[0] + 6'000'000'000ull) << "the capture ran to its end";
}

}  // namespace
}  // namespace pulsetest
