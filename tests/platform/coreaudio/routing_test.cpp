// What the simulated server plays and captures: sources into device sinks, muting taps, aggregate
// devices over taps with their input layouts and time stamps, clients' IO procedures, default
// output changes and sample-rate conversion of sources. All on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim_fixture.h"

using namespace ca;
using namespace std::chrono_literals;

namespace {

constexpr double kRate = 48000;
constexpr std::uint32_t kCycle = 480;  // 10 ms at 48 kHz

// Recovers the frame index a ramp sample (see rampFrames) stands for; -1 for silence.
long rampIndex(float left) { return left == 0.0f ? -1 : std::lround(left * 1e5); }

// The IO procedure gets a raw pointer to this, so an instance must outlive the procedure; the
// tests call stopCapture before theirs goes out of scope.
struct Captured {
  std::vector<float> left;      // first channel of every captured frame, in order
  std::vector<std::uint64_t> firstHostNs;  // per buffer
  std::vector<std::uint32_t> frames;      // per buffer
  std::vector<std::uint32_t> flags;
  // The first buffer list as delivered.
  AudioBufferList firstList{};
  // A buffer with null data contributes four NANs, so it still takes up its place but matches no
  // expected value.
  std::vector<float> firstSamples;  // up to 4 samples of each buffer, in order
  int calls = 0;
};

// Only buffer 0 feeds the per-frame record, so for a planar layout left holds that buffer's single
// channel. The output list is ignored.
OSStatus captureProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                     AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto& c = *static_cast<Captured*>(client);
  if (c.calls++ == 0) {
    // The struct copy keeps the buffers' data pointers, not their samples. After the capture these
    // pointers serve only for null checks; sample values come from firstSamples.
    c.firstList = *in;
    for (std::uint32_t b = 0; b < in->mNumberBuffers; ++b)
      for (int i = 0; i < 4; ++i)
        c.firstSamples.push_back(in->mBuffers[b].mData ? static_cast<const float*>(in->mBuffers[b].mData)[i] : NAN);
  }
  const AudioBuffer& b = in->mBuffers[0];
  // A channel count of zero would make the division below fail, so at least one is assumed.
  const std::uint32_t ch = std::max<std::uint32_t>(b.mNumberChannels, 1);
  // Whole frames of 4-byte floats: 2048 bytes of interleaved stereo give 2048 / 8 = 256 frames,
  // and 4 bytes give 0.
  const std::uint32_t n = b.mDataByteSize / (4 * ch);
  c.flags.push_back(inTime->mFlags);
  c.firstHostNs.push_back(AudioConvertHostTimeToNanos(inTime->mHostTime));
  c.frames.push_back(n);
  // A buffer with null data still counts in frames but adds nothing to left, so the two agree only
  // when every buffer had data.
  if (b.mData)
    for (std::uint32_t i = 0; i < n; ++i) c.left.push_back(static_cast<const float*>(b.mData)[i * ch]);
  return 0;
}

// Writes a constant into every output sample.
OSStatus constantProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                      AudioBufferList* out, const AudioTimeStamp*, void* client) {
  // The level is read through the pointer on every call, so the caller's float must stay alive
  // until the procedure is stopped.
  const float v = *static_cast<const float*>(client);
  for (std::uint32_t b = 0; b < out->mNumberBuffers; ++b) {
    auto* p = static_cast<float*>(out->mBuffers[b].mData);
    // The count is in samples, not frames, so one fill covers all channels of an interleaved
    // buffer.
    std::fill(p, p + out->mBuffers[b].mDataByteSize / 4, v);
  }
  return 0;
}

class Routing : public simtest::SimFixture {
 protected:
  AudioObjectID addDevice(double rate = kRate, std::uint32_t frames = kCycle) {
    simaudio::OutputDeviceSpec setup;
    setup.sampleRate = rate;
    setup.bufferFrames = frames;
    const AudioObjectID dev = server().addOutputDevice(setup);
    // Recording begins before the clock moves, so frame i of sinkFrames is the device's frame i
    // and can be compared with deviceFrameCounter.
    server().recordToMemory(dev);
    return dev;
  }

  // An empty exclusion list gives a tap that hears every process. The helper does not destroy the
  // tap; tests that ignore the returned ID leave it in place for the rest of the test.
  AudioObjectID makeTap(CATapMuteBehavior mute, std::vector<AudioObjectID> excluded, std::string* uid = nullptr) {
    auto d = CATapDescription::stereoGlobalTapButExcludeProcesses(std::move(excluded));
    d.muteBehavior = mute;
    d.isPrivate = true;
    AudioObjectID tap = 0;
    EXPECT_EQ(AudioHardwareCreateProcessTap(d, &tap), 0);
    // Aggregates refer to a tap by this string and not by its object ID, so a test that wants to
    // capture has to ask for it.
    if (uid) *uid = d.uuid;
    return tap;
  }

  // An aggregate over the tap with the capture procedure started on it.
  AudioObjectID startCapture(const std::string& tapUID, Captured* captured, AudioDeviceIOProcID* proc) {
    // A fresh UID per call lets one test build several aggregates in turn over the same tap.
    const nlohmann::json desc = {{"name", "capture"}, {"uid", makeUUIDString()}, {"private", true},
                                 {"tapautostart", true}, {"taps", {{{"uid", tapUID}, {"drift", true}}}}};
    AudioObjectID agg = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(desc, &agg), 0);
    EXPECT_EQ(AudioDeviceCreateIOProcID(agg, captureProc, captured, proc), 0);
    EXPECT_EQ(AudioDeviceStart(agg, *proc), 0);
    return agg;
  }

  // Undoes startCapture in reverse order: the procedure is stopped, then unregistered, and only
  // then is its device destroyed.
  void stopCapture(AudioObjectID agg, AudioDeviceIOProcID proc) {
    EXPECT_EQ(AudioDeviceStop(agg, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(agg, proc), 0);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(agg), 0);
  }

  // Excluding this object from a tap keeps the test's own IO procedures out of what the tap hears
  // and mutes.
  AudioObjectID self() { return server().processObject(::getpid()); }
};

}  // namespace

TEST_F(Routing, AMutedTapSilencesWhatItHearsOnlyWhileItExists) {
  const AudioObjectID dev = addDevice();
  // The ramp lasts one second, longer than the 145 ms played here, and starts with the device, so
  // device frame i should carry ramp index i.
  const std::int32_t pid = server().addSource(simtest::rampSource(kRate, 48000));
  const AudioObjectID source = server().processObject(pid);

  // Taps that do not mute, or do not hear the source, change nothing.
  makeTap(CATapMuteBehavior::CATapUnmuted, {});
  const AudioObjectID deaf = makeTap(CATapMuteBehavior::CATapMuted, {source});
  server().advance(45ms);
  // 45 ms is four and a half cycles, so the boundary is read from the device instead of being
  // computed from the time.
  const std::uint64_t mutedFrom = server().deviceFrameCounter(dev);

  // Only the test process is excluded, so this tap hears the source and its muting takes effect.
  const AudioObjectID tap = makeTap(CATapMuteBehavior::CATapMuted, {self()});
  const auto taps = server().taps();
  EXPECT_TRUE(std::any_of(taps.begin(), taps.end(), [&](const auto& t) { return t.id == tap && t.muted; }));
  server().advance(50ms);
  const std::uint64_t mutedTo = server().deviceFrameCounter(dev);
  // Both taps go before the clock moves again, so muting has to end exactly at mutedTo.
  ASSERT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
  ASSERT_EQ(AudioHardwareDestroyProcessTap(deaf), 0);
  server().advance(50ms);

  const auto sink = server().sinkFrames(dev);
  const std::size_t frames = sink.size() / 2;
  ASSERT_EQ(frames, server().deviceFrameCounter(dev));
  // These two checks make sure that the muted stretch and the one after it are not empty;
  // otherwise the loop could pass without testing them.
  ASSERT_LT(mutedFrom, mutedTo);
  ASSERT_LT(mutedTo, frames);
  // Frame 0 is skipped because the ramp's first sample is 0.0, which rampIndex reports as silence.
  for (std::size_t i = 1; i < frames; ++i) {
    const bool muted = i >= mutedFrom && i < mutedTo;
    // The source keeps playing while muted: its frames are lost, not delayed.
    ASSERT_EQ(rampIndex(sink[2 * i]), muted ? -1 : static_cast<long>(i)) << "frame " << i;
    ASSERT_EQ(sink[2 * i + 1], -sink[2 * i]);
  }
}

TEST_F(Routing, TheAggregateDeliversTheTappedFramesStampedWithTheirPresentationTime) {
  const AudioObjectID dev = addDevice();
  server().addSource(simtest::rampSource(kRate, 48000));
  std::string uid;
  const AudioObjectID tap = makeTap(CATapMuteBehavior::CATapMuted, {self()}, &uid);
  // Playing for 25 ms first means the capture joins the ramp part-way, so its first index must be
  // above zero.
  server().advance(25ms);
  Captured captured;
  AudioDeviceIOProcID proc = nullptr;
  const AudioObjectID agg = startCapture(uid, &captured, &proc);
  server().advance(300ms);
  stopCapture(agg, proc);
  const int calls = captured.calls;
  server().advance(50ms);
  EXPECT_EQ(captured.calls, calls);  // stopped means no more calls
  AudioHardwareDestroyProcessTap(tap);

  // 300 ms is 14400 frames at 48 kHz; the bound leaves room for start-up delay but rules out a
  // capture that barely ran.
  ASSERT_GT(captured.left.size(), 10000u);
  EXPECT_EQ(server().aggregates().size(), 0u);
  const long first = rampIndex(captured.left.front());
  ASSERT_GT(first, 0);
  // Indices rising by exactly one show that no frame was dropped, repeated or reordered within or
  // between buffers.
  for (std::size_t i = 0; i < captured.left.size(); ++i) ASSERT_EQ(rampIndex(captured.left[i]), first + static_cast<long>(i));

  // Every buffer is stamped with the host time at which the device presented its first frame.
  const std::uint64_t start = server().sinkStartHostNs(dev);
  // The source was added before the clock moved, so a ramp index is also the device frame number
  // and can be turned into a time.
  long index = first;
  for (std::size_t b = 0; b < captured.frames.size(); ++b) {
    EXPECT_TRUE(captured.flags[b] & kAudioTimeStampHostTimeValid);
    // Index 480, for example, gives 480 × 1e9 / 48000 = 10,000,000 ns after the sink's start. The
    // 1 ns tolerance below absorbs rounding in the conversions.
    const auto expected = start + static_cast<std::uint64_t>(std::llround(index * 1e9 / kRate));
    EXPECT_NEAR(static_cast<double>(captured.firstHostNs[b]), static_cast<double>(expected), 1.0) << "buffer " << b;
    index += captured.frames[b];
  }
  // Nothing of it reached the speakers.
  const auto sink = server().sinkFrames(dev);
  // Frame 1200 is 25 ms at 48 kHz, the moment the capture was started; earlier frames are not
  // checked.
  for (std::size_t i = 1200; i < sink.size() / 2; ++i) ASSERT_EQ(sink[2 * i], 0.0f);
}

TEST_F(Routing, AggregateInputLayoutsAndShapes) {
  addDevice();
  server().addSource(simtest::rampSource(kRate, 48000));
  std::string uid;
  makeTap(CATapMuteBehavior::CATapUnmuted, {}, &uid);
  using simaudio::InputLayout;
  using simaudio::InputShape;
  // One aggregate configuration with the shape expected of its first buffer list. A normal buffer
  // has frames × channels × 4 bytes: 256 stereo frames take 2048 interleaved, or 1024 in each
  // planar buffer.
  struct Case {
    const char* what;
    simaudio::AggregateIOConfig io;
    std::uint32_t buffers;
    std::uint32_t channels0;
    std::uint32_t bytes0;
    bool data0;
    // Compared only when the layout has a second buffer.
    bool data1;
  };
  const Case cases[] = {
      {"interleaved", {256, InputLayout::interleavedStereo, true, InputShape::normal}, 1, 2, 2048, true, false},
      {"planar", {256, InputLayout::planarStereo, true, InputShape::normal}, 2, 1, 1024, true, true},
      {"mono", {256, InputLayout::mono, true, InputShape::normal}, 1, 1, 1024, true, false},
      {"planar, null second", {256, InputLayout::planarNullSecond, true, InputShape::normal}, 2, 1, 1024, true, false},
      {"oversized", {4097, InputLayout::interleavedStereo, true, InputShape::normal}, 1, 2, 4097 * 8, true, false},
      {"null data", {256, InputLayout::interleavedStereo, true, InputShape::nullData}, 1, 2, 2048, false, false},
      {"zero bytes", {256, InputLayout::interleavedStereo, true, InputShape::zeroBytes}, 1, 2, 0, true, false},
      {"half a frame", {256, InputLayout::interleavedStereo, true, InputShape::subFrame}, 1, 2, 4, true, false},
      {"no host time", {256, InputLayout::interleavedStereo, false, InputShape::normal}, 1, 2, 2048, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The configuration is set before the aggregate is created, so each case needs its own
    // aggregate, while the tap is shared.
    server().setAggregateIOConfig(c.io);
    Captured captured;
    AudioDeviceIOProcID proc = nullptr;
    const AudioObjectID agg = startCapture(uid, &captured, &proc);
    // The oversized case needs the long run: 4097 frames take about 85 ms at 48 kHz.
    server().advance(200ms);
    stopCapture(agg, proc);
    // Must be fatal, because the front() calls below need at least one recorded buffer.
    ASSERT_GT(captured.calls, 0);
    const AudioBufferList& l = captured.firstList;
    EXPECT_EQ(l.mNumberBuffers, c.buffers);
    EXPECT_EQ(l.mBuffers[0].mNumberChannels, c.channels0);
    EXPECT_EQ(l.mBuffers[0].mDataByteSize, c.bytes0);
    EXPECT_EQ(l.mBuffers[0].mData != nullptr, c.data0);
    if (c.buffers > 1) {
      EXPECT_EQ(l.mBuffers[1].mData != nullptr, c.data1);
    }
    EXPECT_EQ((captured.flags.front() & kAudioTimeStampHostTimeValid) != 0, c.io.hostTimeValid);
    if (!c.io.hostTimeValid) {
      EXPECT_EQ(captured.firstHostNs.front(), 0u);
    }
  }
}

TEST_F(Routing, PlanarAndMonoLayoutsCarryTheRightChannels) {
  addDevice();
  simaudio::SourceSpec s;
  // A single looped frame makes every captured frame identical, so the expected values do not
  // depend on where the capture joins.
  s.frames = {0.5f, 0.25f};  // left 0.5, right 0.25
  s.sampleRate = kRate;
  s.loop = true;
  server().addSource(s);
  std::string uid;
  makeTap(CATapMuteBehavior::CATapUnmuted, {}, &uid);
  struct Case {
    simaudio::InputLayout layout;
    std::vector<float> firstSamples;  // four of each buffer
  };
  // Interleaved samples alternate left and right, planar puts four left samples before four right
  // ones, and mono is the average, (0.5 + 0.25) / 2 = 0.375. These values are exact in binary, so
  // the vectors can be compared with equality.
  const Case cases[] = {
      {simaudio::InputLayout::interleavedStereo, {0.5f, 0.25f, 0.5f, 0.25f}},
      {simaudio::InputLayout::planarStereo, {0.5f, 0.5f, 0.5f, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f}},
      {simaudio::InputLayout::mono, {0.375f, 0.375f, 0.375f, 0.375f}},
  };
  for (const Case& c : cases) {
    server().setAggregateIOConfig({256, c.layout, true, simaudio::InputShape::normal});
    Captured captured;
    AudioDeviceIOProcID proc = nullptr;
    const AudioObjectID agg = startCapture(uid, &captured, &proc);
    server().advance(100ms);
    stopCapture(agg, proc);
    EXPECT_EQ(captured.firstSamples, c.firstSamples);
  }
}

// Without permission the procedure is still called and the byte size stays above zero, so only the
// null data pointer tells a client that there is no audio.
TEST_F(Routing, SilentPermissionDeliversNullData) {
  addDevice();
  server().setTapPermission(simaudio::TapPermission::silent);
  std::string uid;
  makeTap(CATapMuteBehavior::CATapUnmuted, {}, &uid);
  Captured captured;
  AudioDeviceIOProcID proc = nullptr;
  const AudioObjectID agg = startCapture(uid, &captured, &proc);
  server().advance(100ms);
  stopCapture(agg, proc);
  ASSERT_GT(captured.calls, 0);
  EXPECT_EQ(captured.firstList.mBuffers[0].mData, nullptr);
  EXPECT_GT(captured.firstList.mBuffers[0].mDataByteSize, 0u);
}

TEST_F(Routing, ClientOutputIsHeardUnlessATapThatHearsTheClientMutes) {
  const AudioObjectID dev = addDevice();
  server().addSource(simtest::rampSource(kRate, 48000));
  float level = 0.25f;
  AudioDeviceIOProcID out = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, constantProc, &level, &out), 0);
  ASSERT_EQ(AudioDeviceStart(dev, out), 0);

  // The live capture tap excludes the client: the source goes silent, the client stays.
  std::string uid;
  const AudioObjectID tap = makeTap(CATapMuteBehavior::CATapMuted, {self()}, &uid);
  // A permission-style tap hears everything, the client included.
  std::string allUID;
  makeTap(CATapMuteBehavior::CATapUnmuted, {}, &allUID);
  Captured all;
  AudioDeviceIOProcID proc = nullptr;
  const AudioObjectID agg = startCapture(allUID, &all, &proc);
  server().advance(100ms);
  stopCapture(agg, proc);
  ASSERT_EQ(AudioDeviceStop(dev, out), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, out), 0);
  // Taken right after the client stops and before the clock moves, so it is the first frame
  // without the client's output.
  const std::uint64_t stoppedAt = server().deviceFrameCounter(dev);
  server().advance(20ms);

  const auto sink = server().sinkFrames(dev);
  ASSERT_GT(sink.size() / 2, stoppedAt);
  // Exact equality also proves the source is muted, since the ramp would otherwise be added to the
  // client's constant.
  for (std::size_t i = 0; i < stoppedAt; ++i) ASSERT_EQ(sink[2 * i], 0.25f) << i;
  for (std::size_t i = stoppedAt; i < sink.size() / 2; ++i) ASSERT_EQ(sink[2 * i], 0.0f) << i;
  ASSERT_FALSE(all.left.empty());
  // Subtracting the client's constant leaves the ramp, which gives the index of the first captured
  // frame.
  const long first = std::lround((all.left[0] - 0.25f) * 1e5);
  // The tolerance is a tenth of the ramp's 1e-5 step, so a single lost or repeated frame would
  // fail.
  for (std::size_t i = 0; i < all.left.size(); ++i) ASSERT_NEAR(all.left[i], 0.25f + (first + static_cast<long>(i)) * 1e-5f, 1e-6);

  // A muted tap that hears the client silences it too.
  ASSERT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
  makeTap(CATapMuteBehavior::CATapMuted, {});
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, constantProc, &level, &out), 0);
  ASSERT_EQ(AudioDeviceStart(dev, out), 0);
  // This is a sample count, not a frame count, so the loop below checks both channels.
  const std::size_t before = server().sinkFrames(dev).size();
  server().advance(30ms);
  const auto after = server().sinkFrames(dev);
  for (std::size_t i = before; i < after.size(); ++i) ASSERT_EQ(after[i], 0.0f);
  AudioDeviceStop(dev, out);
}

TEST_F(Routing, SourcesAreResampledToTheDefaultDeviceAndFollowIt) {
  // The source is expected on this device before any setDefaultOutput call, so the test relies on
  // the first device added staying the default when a second one appears.
  const AudioObjectID first = addDevice(kRate, 512);
  const AudioObjectID second = addDevice(44100, 441);
  // A click at frame 1000 of a 44.1 kHz source lands at 1000 × 48000 ÷ 44100 = 1088.4 at 48 kHz.
  simaudio::SourceSpec click;
  click.frames.assign(2 * 44100, 0.0f);
  click.frames[2 * 1000] = click.frames[2 * 1000 + 1] = 1.0f;
  click.sampleRate = 44100;
  server().addSource(click);
  server().advance(100ms);
  const auto sink = server().sinkFrames(first);
  std::size_t peak = 0;
  // Conversion can spread the click over several frames, so the loudest left sample is taken as
  // its position.
  for (std::size_t i = 0; i < sink.size() / 2; ++i)
    if (std::fabs(sink[2 * i]) > std::fabs(sink[2 * peak])) peak = i;
  EXPECT_NEAR(static_cast<double>(peak), 1088.4, 1.0);
  EXPECT_GT(sink[2 * peak], 0.5f);

  // After a default-output change the source plays on the new device only.
  const std::size_t firstBefore = server().sinkFrames(first).size();
  // The click source is still running, but its click passed after about 23 ms and the rest is
  // zeros, so it adds nothing to either device from here on.
  server().setDefaultOutput(second);
  simaudio::SourceSpec tone;
  tone.frames.assign(2 * 4410, 0.5f);
  tone.sampleRate = 44100;
  tone.loop = true;
  server().addSource(tone);
  server().advance(100ms);
  const auto a = server().sinkFrames(first);
  const auto b = server().sinkFrames(second);
  for (std::size_t i = firstBefore; i < a.size(); ++i) ASSERT_EQ(a[i], 0.0f);
  // 4410 frames are the last 100 ms at 44.1 kHz; requiring more means the second device was also
  // running before it became the default.
  ASSERT_GT(b.size(), 2 * 4410u);
  EXPECT_EQ(b[b.size() - 2], 0.5f);  // at the device's own rate: no conversion
}

TEST_F(Routing, SourcesLoopWithGainAndInsertedSilences) {
  const AudioObjectID dev = addDevice(kRate, kCycle);
  // A 100-frame ramp wraps several times within the 960 frames checked, so looping is tested on
  // both sides of the silence.
  simaudio::SourceSpec s = simtest::rampSource(kRate, 100);
  s.loop = true;
  s.gain = 0.5f;
  s.silences = {{0.005, 0.001}};  // frames [240, 288) of playback are inserted silence
  server().addSource(s);
  server().advance(15ms);
  const auto sink = server().sinkFrames(dev);
  // 960 frames are two whole cycles although 15 ms spans only 720 frames, so the test relies on a
  // cycle that has begun being rendered in full.
  ASSERT_GE(sink.size(), 2u * 960);
  auto expected = [](std::size_t played) -> float {
    if (played >= 240 && played < 288) return 0.0f;
    // The silence delays the source instead of replacing part of it: frame 288 resumes at source
    // frame 240, which is 40 in the loop, giving 0.5 × 40 × 1e-5 = 0.0002.
    const std::size_t fileFrame = (played < 240 ? played : played - 48) % 100;
    return 0.5f * static_cast<float>(fileFrame) * 1e-5f;
  };
  for (std::size_t i = 0; i < 960; ++i) ASSERT_FLOAT_EQ(sink[2 * i], expected(i)) << i;
}

TEST_F(Routing, ADeadDeviceStopsPlayingAndItsProceduresStopBeingCalled) {
  const AudioObjectID dev = addDevice();
  float level = 0.1f;
  AudioDeviceIOProcID out = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, constantProc, &level, &out), 0);
  ASSERT_EQ(AudioDeviceStart(dev, out), 0);
  server().advance(20ms);
  const auto frames = server().deviceFrameCounter(dev);
  // The procedure stays registered and started, so playback can resume below without another
  // AudioDeviceStart.
  server().setAlive(dev, false);
  server().advance(50ms);
  // A dead device's counter stands still while the clock moves on, and the next check shows it
  // advancing again after revival.
  EXPECT_EQ(server().deviceFrameCounter(dev), frames);
  server().setAlive(dev, true);
  server().advance(50ms);
  EXPECT_GT(server().deviceFrameCounter(dev), frames);
  // Removing the device with its procedure still started makes the later stop report a bad device,
  // and since it was the only one, no default output is left.
  server().removeDevice(dev);
  EXPECT_EQ(AudioDeviceStop(dev, out), kAudioHardwareBadDeviceError);
  EXPECT_EQ(server().defaultOutput(), 0u);
}
