// The simulated server's timeline on the manual clock: output cycles run one buffer plus the
// safety offset ahead of their output time and the sink hears frames the latency later; tapped
// frames reach an aggregate only once they were output; an aggregate keeps its rate across a
// 48 → 96 kHz change of the default output (converted with drift compensation, dropped and
// counted without); stalls make late cycles and counted overruns; and the one property table
// answers HasProperty and GetPropertyData alike.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sim_fixture.h"

using namespace ca;
using namespace std::chrono_literals;

namespace {

constexpr double kRate = 48000;

struct Stamps {
  std::vector<std::uint64_t> nowNs, timeNs;  // per call: the cycle's "now" and its buffer's time
  std::vector<double> sampleTime;
  std::vector<std::uint32_t> frames;
  std::vector<float> left;  // input procedures: the first channel of every frame
  std::uint64_t clickAt = 0;  // output procedures: the device frame that gets a click (0: none)
};

// An output procedure: records its stamps and writes 1.0 into the click frame.
OSStatus clickProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList* out, const AudioTimeStamp* outTime, void* client) {
  auto& s = *static_cast<Stamps*>(client);
  const AudioBuffer& b = out->mBuffers[0];
  const std::uint32_t n = b.mDataByteSize / (4 * b.mNumberChannels);
  s.nowNs.push_back(AudioConvertHostTimeToNanos(now->mHostTime));
  s.timeNs.push_back(AudioConvertHostTimeToNanos(outTime->mHostTime));
  s.sampleTime.push_back(outTime->mSampleTime);
  s.frames.push_back(n);
  const auto first = static_cast<std::uint64_t>(outTime->mSampleTime);
  if (s.clickAt >= first && s.clickAt < first + n)
    for (std::uint32_t c = 0; c < b.mNumberChannels; ++c) static_cast<float*>(b.mData)[(s.clickAt - first) * b.mNumberChannels + c] = 1.0f;
  return 0;
}

// An input procedure over interleaved stereo.
OSStatus captureProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* in, const AudioTimeStamp* inTime,
                     AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto& s = *static_cast<Stamps*>(client);
  const AudioBuffer& b = in->mBuffers[0];
  const std::uint32_t n = b.mDataByteSize / 8;
  s.nowNs.push_back(AudioConvertHostTimeToNanos(now->mHostTime));
  s.timeNs.push_back(AudioConvertHostTimeToNanos(inTime->mHostTime));
  s.frames.push_back(n);
  for (std::uint32_t i = 0; i < n; ++i) s.left.push_back(static_cast<const float*>(b.mData)[2 * i]);
  return 0;
}

class Timeline : public simtest::SimFixture {
 protected:
  AudioObjectID addDevice(simaudio::OutputDeviceSpec setup) {
    const AudioObjectID dev = server().addOutputDevice(setup);
    server().recordToMemory(dev);
    return dev;
  }

  // An unmuted tap of everything and a started aggregate over it.
  AudioObjectID startCapture(Stamps* stamps, bool drift, std::uint32_t frames = 480) {
    auto d = CATapDescription::stereoGlobalTapButExcludeProcesses({});
    AudioObjectID tap = 0;
    EXPECT_EQ(AudioHardwareCreateProcessTap(d, &tap), 0);
    server().setAggregateIOConfig({frames, simaudio::InputLayout::interleavedStereo, true, simaudio::InputShape::normal});
    AudioObjectID agg = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(
                  {{"uid", makeUUIDString()}, {"taps", {{{"uid", d.uuid}, {"drift", drift}}}}}, &agg),
              0);
    EXPECT_EQ(AudioDeviceCreateIOProcID(agg, captureProc, stamps, &proc_), 0);
    EXPECT_EQ(AudioDeviceStart(agg, proc_), 0);
    return agg;
  }

  simaudio::AggregateInfo stopCapture(AudioObjectID agg) {
    EXPECT_EQ(AudioDeviceStop(agg, proc_), 0);
    simaudio::AggregateInfo info;
    for (const auto& a : server().aggregates())
      if (a.id == agg) info = a;
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(agg), 0);
    return info;
  }

  AudioDeviceIOProcID proc_ = nullptr;
};

// Rising zero crossings per second over the last `seconds` of `x` at `rate`.
double pitch(const std::vector<float>& x, double rate, double seconds) {
  const auto n = static_cast<std::size_t>(seconds * rate);
  int rising = 0;
  for (std::size_t i = x.size() - n + 1; i < x.size(); ++i) rising += x[i - 1] < 0.0f && x[i] >= 0.0f;
  return rising / seconds;
}

}  // namespace

TEST_F(Timeline, CyclesRunABufferAndTheSafetyOffsetAheadAndTheListenerHearsTheLatencyLater) {
  const AudioObjectID dev = addDevice({.sampleRate = kRate, .bufferFrames = 480, .latencyFrames = 240, .safetyOffsetFrames = 96});
  Stamps out;
  out.clickAt = 1000;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, clickProc, &out, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
  server().addSource(simtest::rampSource(kRate, 96000));  // for the tap
  server().advance(30ms);
  Stamps in;
  const AudioObjectID agg = startCapture(&in, true);
  server().advance(100ms);
  stopCapture(agg);
  ASSERT_EQ(AudioDeviceStop(dev, proc), 0);

  const std::uint64_t start = server().sinkStartHostNs(dev);
  ASSERT_FALSE(out.timeNs.empty());
  for (std::size_t i = 0; i < out.timeNs.size(); ++i) {
    EXPECT_EQ(out.timeNs[i] - out.nowNs[i], 12'000'000u) << i;  // (480 + 96) frames at 48 kHz
    EXPECT_EQ(out.sampleTime[i], 480.0 * i);
    EXPECT_NEAR(static_cast<double>(out.timeNs[i] - start), out.sampleTime[i] * 1e9 / kRate, 1.0) << i;
  }
  // The click of device frame 1000 is the only sound the client made, heard 240 frames later.
  const auto sink = server().sinkFrames(dev);
  std::vector<std::size_t> clicks;
  for (std::size_t i = 0; i < sink.size() / 2; ++i)
    if (sink[2 * i] >= 1.0f) clicks.push_back(i);
  EXPECT_EQ(clicks, std::vector<std::size_t>{1240});
  for (std::size_t i = 0; i < 240; ++i) ASSERT_EQ(sink[2 * i], 0.0f) << i;

  // Tapped frames reach the aggregate only after they were output.
  ASSERT_FALSE(in.timeNs.empty());
  for (std::size_t i = 0; i < in.timeNs.size(); ++i)
    EXPECT_LE(in.timeNs[i] + 1'000'000'000ull * in.frames[i] / 48000, in.nowNs[i]) << i;
}

TEST_F(Timeline, AnAggregateKeepsItsRateWhenTheDefaultOutputGoesTo96kHz) {
  const AudioObjectID dev = addDevice({.sampleRate = kRate, .bufferFrames = 512});
  simaudio::SourceSpec sine;  // 1 kHz at 48 kHz, resampled by the server to whatever the device runs at
  sine.sampleRate = kRate;
  sine.loop = true;
  for (int i = 0; i < 48000; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / kRate));
    sine.frames.insert(sine.frames.end(), {v, v});
  }
  server().addSource(sine);
  struct Case {
    bool drift;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.drift ? "drift compensation" : "no drift compensation");
    server().setNominalRate(dev, kRate);
    server().advance(50ms);
    Stamps in;
    const AudioObjectID agg = startCapture(&in, c.drift, 512);
    server().advance(300ms);
    const std::size_t before = in.left.size();
    server().setNominalRate(dev, 96000);
    server().advance(700ms);
    const simaudio::AggregateInfo info = stopCapture(agg);
    EXPECT_EQ(info.rate, kRate);
    ASSERT_GT(in.left.size(), before + 24000);
    if (c.drift) {
      EXPECT_NEAR(pitch(in.left, kRate, 0.5), 1000.0, 4.0);  // not 500 Hz: 96 kHz frames played at 48 kHz
      EXPECT_EQ(info.droppedFrames, 0u);
      EXPECT_EQ(info.overruns, 0u);
    } else {
      // The frames cannot follow: they are counted as dropped, and the capture falls silent.
      EXPECT_GE(info.droppedFrames, 0.6 * 96000);
      EXPECT_GT(info.overruns, 0u);
      for (std::size_t i = in.left.size() - 24000; i < in.left.size(); ++i) ASSERT_EQ(in.left[i], 0.0f) << i;
    }
  }
}

TEST_F(Timeline, StalledDevicesRunLateCyclesAndAStalledAggregateCountsItsOverruns) {
  const AudioObjectID dev = addDevice({.sampleRate = kRate, .bufferFrames = 480});
  server().addSource(simtest::rampSource(kRate, 200000));
  Stamps in;
  const AudioObjectID agg = startCapture(&in, true);
  server().advance(100ms);
  server().stallIO(agg, 2s);  // the ring holds 65,536 frames: 1.37 s
  server().advance(2500ms);
  const simaudio::AggregateInfo info = stopCapture(agg);
  EXPECT_GT(info.overruns, 0u);
  EXPECT_GE(info.droppedFrames, 96000u - 65536u);
  EXPECT_LE(info.droppedFrames, 96000u - 65536u + 3 * 480u);
  // The capture skips exactly the dropped frames of the ramp (silence aside) and keeps its order.
  long last = -1;
  std::uint64_t skipped = 0;
  for (float v : in.left) {
    if (v == 0.0f) continue;
    const long index = std::lround(v * 1e5);
    ASSERT_GT(index, last);
    if (last >= 0) skipped += static_cast<std::uint64_t>(index - last - 1);
    last = index;
  }
  EXPECT_EQ(skipped, info.droppedFrames);

  // An output device held for 50 ms: the four cycles due meanwhile run late and are not heard.
  const std::size_t before = server().sinkFrames(dev).size() / 2;
  server().stallIO(dev, 50ms);
  server().advance(100ms);
  const auto sink = server().sinkFrames(dev);
  std::size_t silent = 0;
  for (std::size_t i = before; i < sink.size() / 2; ++i) silent += sink[2 * i] == 0.0f;
  EXPECT_EQ(silent, 4 * 480u);
  EXPECT_EQ(server().deviceFrameCounter(dev), sink.size() / 2);  // late, not lost
}

TEST_F(Timeline, HasPropertyAndGetPropertyDataAgreeForEveryObjectKind) {
  const AudioObjectID dev = addDevice({});
  const AudioObjectID bare = addDevice({.hasStreamConfiguration = false});
  auto d = CATapDescription::stereoGlobalTapButExcludeProcesses({});
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(d, &tap), 0);
  AudioObjectID agg = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice({{"uid", "agg"}, {"taps", {{{"uid", d.uuid}}}}}, &agg), 0);
  const AudioObjectPropertySelector selectors[] = {
      kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyTranslatePIDToProcessObject, kAudioTapPropertyFormat,
      kAudioTapPropertyUID, kAudioDevicePropertyDeviceIsAlive, kAudioDevicePropertyNominalSampleRate,
      kAudioDevicePropertyDeviceUID, kAudioObjectPropertyName, kAudioDevicePropertyBufferFrameSize,
      kAudioDevicePropertyLatency, kAudioDevicePropertySafetyOffset, kAudioDevicePropertyStreamConfiguration};
  const AudioObjectPropertyScope scopes[] = {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeOutput,
                                             kAudioObjectPropertyScopeInput};
  struct Object {
    const char* what;
    AudioObjectID id;
    int properties;
  };
  const Object objects[] = {{"system", kAudioObjectSystemObject, 2}, {"tap", tap, 2}, {"output", dev, 8},
                            {"output without streams", bare, 7}, {"aggregate", agg, 8}};
  const std::int32_t pid = ::getpid();
  for (const Object& o : objects) {
    int has = 0;
    for (auto sel : selectors)
      for (auto scope : scopes) {
        const AudioObjectPropertyAddress a{sel, scope, kAudioObjectPropertyElementMain};
        const bool text = sel == kAudioTapPropertyUID || sel == kAudioDevicePropertyDeviceUID || sel == kAudioObjectPropertyName;
        StringRef string;
        alignas(8) unsigned char data[sizeof(AudioBufferList)];
        std::uint32_t size = text ? sizeof string : sizeof data;
        const OSStatus status = AudioObjectGetPropertyData(o.id, &a, sizeof pid, &pid, &size, text ? static_cast<void*>(&string) : data);
        const bool exists = AudioObjectHasProperty(o.id, &a);
        EXPECT_EQ(exists, status != kAudioHardwareUnknownPropertyError) << o.what << " " << sel << " in " << scope;
        has += exists;
      }
    EXPECT_EQ(has, o.properties) << o.what;
  }
}
