// The engine graph over the simulated server on a manual clock whose host ticks are not
// nanoseconds: sample-exact scheduling (also across a rate conversion), play at a host time,
// played-back completions, stop, the mixer's volume parameter and its ramp, mixer taps, the
// device choice, configuration changes and routing arbitration.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "avfaudio/engine.h"
#include "avfaudio/faults.h"
#include "avfaudio/routing_arbiter.h"
#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "foundation/notification_center.h"
#include "simaudio/server.h"

using namespace av;
using namespace std::chrono_literals;

namespace {

// Polls `done` (on the test thread) until it holds or two seconds pass.
template <class F>
bool eventually(F done) {
  // Measured on the real clock, not the server's manual one, because the callbacks waited for run
  // on other threads in real time.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Audio moves only when a test calls advance(), so the recorded frames are repeatable. Each test
// makes its own AVAudioEngine as a local, which is gone before the fixture's server and backend
// scope.
class Engine : public ::testing::Test {
 protected:
  static constexpr double kRate = 48000;

  // server_ is declared before scope_, so it exists when the scope is made from it and outlives it
  // on destruction.
  Engine() : server_(simaudio::Server::create(config())), scope_(server_) {
    simaudio::OutputDeviceSpec setup;
    setup.sampleRate = kRate;
    setup.bufferFrames = 512;
    device_ = server_->addOutputDevice(setup);
    // Without the recording, sinkFrames() would have nothing for left() to read.
    server_->recordToMemory(device_);
  }
  // Faults are set through free functions and not on the fixture, so one left over could reach the
  // next test.
  ~Engine() override { faults::resetFaults(); }

  static simaudio::Server::Config config() {
    simaudio::Server::Config c;
    c.clock = simaudio::ClockMode::manual;
    // One tick is about 41.7 ns: 20 ms are 480,000 ticks but 20,000,000 ns, so code that mixes the
    // two units misses by a wide margin.
    c.hostTicksPerSecond = 24'000'000;
    return c;
  }

  // engine ← mixer ← player, the player in `playerFormat`, the mixer in the device's format.
  void build(AVAudioEngine& engine, const AVAudioFormat& playerFormat) {
    // The nodes are attached before they are connected, and the engine starts last, on a complete
    // graph. The player is not started here: each test schedules first and then calls play().
    player_ = AVAudioPlayerNode::make();
    mixer_ = AVAudioMixerNode::make();
    engine.attach(player_);
    engine.attach(mixer_);
    // When `playerFormat` has another rate than the device, the conversion happens between the
    // player and the output.
    ASSERT_TRUE(engine.connect(player_, mixer_, playerFormat));
    ASSERT_TRUE(engine.connect(mixer_, engine.outputNode(), engine.outputNode()->inputFormat(0)));
    Error error;
    ASSERT_TRUE(engine.start(&error)) << error.localizedDescription;
  }

  static std::shared_ptr<AVAudioPCMBuffer> constant(const AVAudioFormat& f, std::uint32_t frames, float value) {
    auto b = AVAudioPCMBuffer::make(f, frames);
    // Fills one plane per channel, so the format must not be interleaved.
    for (std::uint32_t c = 0; c < f.channelCount(); ++c) std::fill_n(b->floatChannelData()[c], frames, value);
    b->setFrameLength(frames);
    return b;
  }

  // Sink frame presented at host time `ticks`.
  double sinkFrameAt(std::uint64_t ticks) const {
    // Both times become doubles before the subtraction, so a time before the sink's start gives a
    // negative frame instead of wrapping. 20 ms after the start is frame 960, and the result may
    // have a fraction.
    const double ns = static_cast<double>(ca::AudioConvertHostTimeToNanos(ticks)) - static_cast<double>(server_->sinkStartHostNs(device_));
    return ns * kRate / 1e9;
  }

  std::vector<float> left() const {
    const auto s = server_->sinkFrames(device_);
    // The recording is interleaved stereo, so half as many frames as samples; only the fixture's
    // own device is read.
    std::vector<float> l(s.size() / 2);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = s[2 * i];
    return l;
  }

  std::shared_ptr<simaudio::Server> server_;
  ca::BackendScope scope_;
  ca::AudioObjectID device_ = 0;
  std::shared_ptr<AVAudioPlayerNode> player_;
  std::shared_ptr<AVAudioMixerNode> mixer_;
};

// Compares with exactly zero, so it relies on silence being rendered as true zeros.
std::vector<std::size_t> nonZero(const std::vector<float>& v) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] != 0.0f) at.push_back(i);
  return at;
}

}  // namespace

TEST_F(Engine, BuffersLandOnTheirSampleTimesCountedFromThePlayersStart) {
  AVAudioEngine engine;
  const auto f = *AVAudioFormat::standard(kRate, 2);
  build(engine, f);
  server_->advance(30ms);  // the engine is rendering already

  // A single frame marks exactly one index in the recording, which makes an error of one frame
  // visible.
  auto click = constant(f, 1, 1.0f);
  ASSERT_TRUE(player_->scheduleBuffer(click, AVAudioTime::withSampleTime(1000, kRate), AVAudioPlayerNodeBufferOptions::none,
                                      AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack, {}));
  // A sample time at another rate is converted: 1500 at 24 kHz is 3000 at 48 kHz.
  ASSERT_TRUE(player_->scheduleBuffer(constant(f, 1, 0.5f), AVAudioTime::withSampleTime(1500, 24000),
                                      AVAudioPlayerNodeBufferOptions::none, AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack, {}));
  // Starting 20 ms ahead leaves the player time to begin exactly on the requested tick rather than
  // late.
  const std::uint64_t start = ca::AudioGetCurrentHostTime() + AVAudioTime::hostTimeForSeconds(0.02);
  player_->play(AVAudioTime::withHostTime(start));
  EXPECT_TRUE(player_->isPlaying());
  // Enough for the 20 ms lead and the later click, which comes 3000 frames or 62.5 ms after the
  // start.
  server_->advance(200ms);

  const auto l = left();
  const auto at = nonZero(l);
  ASSERT_EQ(at.size(), 2u);
  const double zero = sinkFrameAt(start);
  // The start can fall between two sink frames, so it is rounded once and the sample times are
  // added as whole frames.
  EXPECT_EQ(static_cast<double>(at[0]), std::round(zero) + 1000);
  EXPECT_EQ(l[at[0]], 1.0f);
  EXPECT_EQ(static_cast<double>(at[1]), std::round(zero) + 3000);
  EXPECT_EQ(l[at[1]], 0.5f);
}

TEST_F(Engine, AClickLandsOnItsSampleTimeAcrossARateConversion) {
  AVAudioEngine engine;
  const auto f = *AVAudioFormat::standard(44100, 2);
  build(engine, f);
  server_->advance(30ms);
  ASSERT_TRUE(player_->scheduleBuffer(constant(f, 1, 1.0f), AVAudioTime::withSampleTime(1000, 44100),
                                      AVAudioPlayerNodeBufferOptions::none, AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack, {}));
  const std::uint64_t start = ca::AudioGetCurrentHostTime() + AVAudioTime::hostTimeForSeconds(0.02);
  player_->play(AVAudioTime::withHostTime(start));
  server_->advance(200ms);
  const auto l = left();
  // Resampling spreads the click over several frames, so its place is that of the largest
  // magnitude and not of the only non-zero one.
  std::size_t peak = 0;
  for (std::size_t i = 0; i < l.size(); ++i)
    if (std::fabs(l[i]) > std::fabs(l[peak])) peak = i;
  // 1000 frames at 44.1 kHz are 1088.4 frames at 48 kHz.
  EXPECT_NEAR(static_cast<double>(peak) - sinkFrameAt(start), 1088.4, 1.0);
  // The target lies between two frames, so the peak stays below the click's full 1.0.
  EXPECT_GT(l[peak], 0.5f);
}

TEST_F(Engine, ALateStartKeepsTheTimelineAndPlayWithoutTimeStartsAtOnce) {
  AVAudioEngine engine;
  const auto f = *AVAudioFormat::standard(kRate, 2);
  build(engine, f);
  server_->advance(50ms);
  // A ramp buffer whose value tells its frame: frame k holds k × 1e-5.
  auto ramp = AVAudioPCMBuffer::make(f, 4800);
  // The values start at 1e-5 rather than 0, so nonZero() can tell the first ramp frame from
  // silence.
  for (std::uint32_t i = 0; i < 4800; ++i) ramp->floatChannelData()[0][i] = ramp->floatChannelData()[1][i] = (i + 1) * 1e-5f;
  ramp->setFrameLength(4800);
  ASSERT_TRUE(player_->scheduleBuffer(ramp));
  const std::uint64_t start = ca::AudioGetCurrentHostTime() - AVAudioTime::hostTimeForSeconds(0.01);  // 10 ms ago
  player_->play(AVAudioTime::withHostTime(start));
  server_->advance(50ms);
  const auto l = left();
  const auto at = nonZero(l);
  ASSERT_FALSE(at.empty());
  const double zero = sinkFrameAt(start);
  // Scaled by 1e5, each sample names its ramp frame plus one: 500 frames after the start it should
  // read about 501. The tolerance of about one frame covers a start that falls between sink
  // frames.
  for (std::size_t i : at) ASSERT_NEAR(l[i] * 1e5, static_cast<double>(i) - zero + 1, 1.01) << i;
  // The 10 ms already gone are 480 frames at 48 kHz.
  EXPECT_GT(at.front(), zero + 480);  // the late part was skipped, not played late
}

TEST_F(Engine, CompletionsRunInOrderOffTheIOAndCallerThreadsAndStopDropsThePending) {
  AVAudioEngine engine;
  const auto f = *AVAudioFormat::standard(kRate, 2);
  build(engine, f);
  // Guards `done` and `threads`, which the completion thread writes while the test polls.
  std::mutex m;
  std::vector<int> done;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 10; ++i) {
    // Without a sample time each buffer follows the one before it, so the ten make 4800 frames or
    // 100 ms of sound.
    ASSERT_TRUE(player_->scheduleBuffer(constant(f, 480, 0.25f), std::nullopt, AVAudioPlayerNodeBufferOptions::none,
                                        AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack,
                                        [&, i](AVAudioPlayerNodeCompletionCallbackType type) {
                                          EXPECT_EQ(type, AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack);
                                          std::lock_guard lock(m);
                                          done.push_back(i);
                                          threads.push_back(std::this_thread::get_id());
                                        }));
  }
  player_->play();
  server_->advance(40ms);  // 4 cycles of 512: 2048 frames, so 4 buffers of 480 are through
  // The audio has been rendered by now, but the callbacks arrive from another thread in their own
  // time.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return done.size() == 4;
  }));
  // After 2048 frames the fifth buffer is 128 frames in. It is dropped with the five behind it,
  // and none of the six reports completion.
  player_->stop();
  EXPECT_FALSE(player_->isPlaying());
  // The first index rendered after stop(); from here on the recording must be silent.
  const std::size_t stoppedAt = left().size();
  server_->advance(100ms);
  // Real time for a wrong late callback to arrive before the list is checked.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(m);
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3}));
  for (auto id : threads) EXPECT_TRUE(id != std::this_thread::get_id());
  const auto l = left();
  for (std::size_t i = stoppedAt; i < l.size(); ++i) ASSERT_EQ(l[i], 0.0f) << i;
  // The buffers played back to back.
  for (std::size_t i = 0; i < 4 * 480; ++i) ASSERT_EQ(l[i], 0.25f) << i;
}

TEST_F(Engine, AfterStopThePlayerStartsAgainAtSampleTimeZero) {
  AVAudioEngine engine;
  const auto f = *AVAudioFormat::standard(kRate, 2);
  build(engine, f);
  // 100000 frames last over two seconds, longer than the whole test, so the buffer would still be
  // heard if stop() did not remove it.
  ASSERT_TRUE(player_->scheduleBuffer(constant(f, 100000, 0.1f)));
  player_->play();
  server_->advance(20ms);
  player_->stop();
  // Counted from the second play(), not the first: if the old timeline went on, frame 100 would
  // already be past.
  ASSERT_TRUE(player_->scheduleBuffer(constant(f, 1, 1.0f), AVAudioTime::withSampleTime(100, kRate),
                                      AVAudioPlayerNodeBufferOptions::none, AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack, {}));
  const std::uint64_t start = ca::AudioGetCurrentHostTime() + AVAudioTime::hostTimeForSeconds(0.02);
  player_->play(AVAudioTime::withHostTime(start));
  // Skips what the first run recorded, since those 20 ms hold the long buffer's 0.1 samples.
  const std::size_t before = left().size();
  server_->advance(100ms);
  const auto l = left();
  std::vector<std::size_t> at;
  for (std::size_t i = before; i < l.size(); ++i)
    if (l[i] != 0.0f) at.push_back(i);
  ASSERT_EQ(at.size(), 1u);  // the long buffer is gone
  EXPECT_EQ(static_cast<double>(at[0]), std::round(sinkFrameAt(start)) + 100);
}

TEST_F(Engine, LoopingBuffersRepeatUntilStopped) {
  AVAudioEngine engine;
  const auto f = *AVAudioFormat::standard(kRate, 2);
  build(engine, f);
  // Three frames do not divide the device's cycle of 512, so the pattern has to carry on correctly
  // across cycle borders.
  auto pattern = AVAudioPCMBuffer::make(f, 3);
  const float values[] = {0.1f, 0.2f, 0.3f};
  for (int c = 0; c < 2; ++c) std::copy(values, values + 3, pattern->floatChannelData()[c]);
  pattern->setFrameLength(3);
  int completions = 0;
  ASSERT_TRUE(player_->scheduleBuffer(pattern, std::nullopt, AVAudioPlayerNodeBufferOptions::loops,
                                      AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack,
                                      [&](auto) { ++completions; }));
  player_->play();
  server_->advance(30ms);
  const auto l = left();
  // Protects the loop below, which reads 1000 frames; 30 ms are 1440.
  ASSERT_GT(l.size(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(l[i], values[i % 3]) << i;
  player_->stop();
  server_->advance(20ms);
  std::this_thread::sleep_for(10ms);
  // Neither a finished round of the loop nor stop() counts as the buffer having been played back.
  EXPECT_EQ(completions, 0);
}

TEST_F(Engine, SchedulingRefusesBuffersOfAnotherFormat) {
  AVAudioEngine engine;
  build(engine, *AVAudioFormat::standard(kRate, 2));
  // Each of the first two buffers differs from the connection in one respect only, the rate here
  // and the channel count in the next.
  EXPECT_FALSE(player_->scheduleBuffer(constant(*AVAudioFormat::standard(44100, 2), 10, 1.0f)));
  EXPECT_FALSE(player_->scheduleBuffer(constant(*AVAudioFormat::standard(kRate, 1), 10, 1.0f)));
  EXPECT_FALSE(player_->scheduleBuffer(nullptr));
  auto lonely = AVAudioPlayerNode::make();  // not connected: no format to play in
  EXPECT_FALSE(lonely->scheduleBuffer(constant(*AVAudioFormat::standard(kRate, 2), 10, 1.0f)));
}

TEST_F(Engine, TheVolumeParameterRampsLinearlyFromItsCurrentValue) {
  AVAudioEngine engine;
  const auto f = *AVAudioFormat::standard(kRate, 2);
  build(engine, f);
  // The tree is walked from the root to the group and on to the parameter, with an ASSERT before
  // each step that the next one dereferences.
  auto tree = mixer_->auAudioUnit().parameterTree();
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->children.size(), 1u);
  const auto& group = *tree->children[0];
  ASSERT_TRUE(group.isGroup);
  ASSERT_EQ(group.identifier, "output");
  ASSERT_EQ(group.children.size(), 1u);
  const auto volume = group.children[0]->parameter;
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->identifier(), "volume");

  volume->setValue(0.0f);
  // The parameter and outputVolume() are two views of one value.
  EXPECT_EQ(mixer_->outputVolume(), 0.0f);
  // One frame of 1.0 in a loop is a constant signal, so every recorded sample is the mixer's gain
  // at that moment.
  ASSERT_TRUE(player_->scheduleBuffer(constant(f, 1, 1.0f), std::nullopt, AVAudioPlayerNodeBufferOptions::loops,
                                      AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack, {}));
  player_->play();
  server_->advance(20ms);
  const std::size_t silentUntil = left().size();
  // Ramps over 100 frames to 0.5, beginning with the next frame rendered.
  mixer_->auAudioUnit().scheduleParameterBlock()(AUEventSampleTimeImmediate, 100, volume->address(), 0.5f);
  // The parameter reports the target at once, although no frame of the ramp has been rendered yet.
  EXPECT_EQ(volume->value(), 0.5f);
  server_->advance(20ms);
  const auto l = left();
  for (std::size_t i = 0; i < silentUntil; ++i) ASSERT_EQ(l[i], 0.0f) << i;
  // The first ramp frame has already moved one step, to 0.005, and the hundredth reaches 0.5
  // exactly.
  for (std::size_t k = 1; k <= 100; ++k) ASSERT_NEAR(l[silentUntil + k - 1], 0.5f * k / 100, 1e-6) << k;
  for (std::size_t i = silentUntil + 100; i < l.size(); ++i) ASSERT_EQ(l[i], 0.5f) << i;

  mixer_->setOutputVolume(0.25f);  // at once, no ramp
  // Nothing has been rendered since `l` was read, so its size is the index of the first frame with
  // the new volume.
  const std::size_t jump = l.size();
  server_->advance(15ms);
  EXPECT_EQ(left()[jump], 0.25f);
}

TEST_F(Engine, MixersWithoutTheVolumeParameterOnlyHaveOutputVolume) {
  // Set before the mixer is made; the fixture's destructor puts it back.
  faults::setMixerOutputVolumeParameterAvailable(false);
  auto mixer = AVAudioMixerNode::make();
  EXPECT_EQ(mixer->auAudioUnit().parameterTree(), nullptr);
  mixer->auAudioUnit().scheduleParameterBlock()(AUEventSampleTimeImmediate, 10, 0, 0.3f);  // ignored
  // Still the initial volume, which shows that the scheduled 0.3 had no effect.
  EXPECT_EQ(mixer->outputVolume(), 1.0f);
  mixer->setOutputVolume(0.3f);
  EXPECT_EQ(mixer->outputVolume(), 0.3f);
}

TEST_F(Engine, TapsDeliverExactBuffersStampedWithTheirFirstFrameEvenWithNothingScheduled) {
  AVAudioEngine engine;
  build(engine, *AVAudioFormat::standard(kRate, 2));
  struct Got {
    std::uint32_t frames;
    std::int64_t sampleTime;
    std::uint64_t hostTicks;
    float first;
  };
  std::mutex m;
  std::vector<Got> got;
  // 480 frames do not match the device's cycle of 512, so the tap has to gather its buffers across
  // cycles.
  ASSERT_TRUE(mixer_->installTap(0, 480, mixer_->outputFormat(0), [&](const auto& buffer, const AVAudioTime& when) {
    EXPECT_TRUE(when.isHostTimeValid());
    std::lock_guard lock(m);
    got.push_back({buffer->frameLength(), when.sampleTime(), when.hostTime(), buffer->floatChannelData()[0][0]});
  }));
  EXPECT_FALSE(mixer_->installTap(0, 480, std::nullopt, [](const auto&, const auto&) {}));  // one per bus
  server_->advance(100ms);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    // Nine buffers need 4320 frames, and 100 ms are 4800.
    return got.size() >= 9;
  }));
  // The tap is removed before the lock is taken, because its block locks the same mutex; holding
  // it here could block a delivery still under way.
  mixer_->removeTap(0);
  std::lock_guard lock(m);
  const auto start = server_->sinkStartHostNs(device_);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].frames, 480u);
    // Buffer i starts at 480 × i, so there is no gap or overlap, and the count begins with the
    // engine's first frame.
    EXPECT_EQ(got[i].sampleTime, static_cast<std::int64_t>(480 * i));
    EXPECT_EQ(got[i].first, 0.0f);
    // Each buffer is 10 ms after the one before: buffer 3 starts at sample 1440, 30 ms after the
    // sink's start.
    const auto expected = start + static_cast<std::uint64_t>(std::llround(got[i].sampleTime * 1e9 / kRate));
    // Within the rounding of three conversions to ticks of the 24 MHz host clock (41.7 ns each).
    EXPECT_NEAR(static_cast<double>(ca::AudioConvertHostTimeToNanos(got[i].hostTicks)), static_cast<double>(expected), 125.0);
  }
}

TEST_F(Engine, TheOutputUnitPlaysToTheChosenDeviceAndReportsItsFormat) {
  simaudio::OutputDeviceSpec setup;
  setup.sampleRate = 44100;
  setup.channels = 6;
  const auto other = server_->addOutputDevice(setup);
  server_->recordToMemory(other);
  AVAudioEngine engine;
  auto out = engine.outputNode();
  EXPECT_EQ(out->auAudioUnit().deviceID(), device_);  // follows the default
  Error error;
  // No device has this ID, so the call fails without an injected fault.
  EXPECT_FALSE(out->auAudioUnit().setDeviceID(4242, &error));
  EXPECT_EQ(error.domain, kOSStatusErrorDomain);
  // The next call names a valid device, so its failure comes from the fault alone; the same call
  // then succeeds.
  faults::failNextSetDeviceID(ca::kAudioHardwareUnspecifiedError);
  EXPECT_FALSE(out->auAudioUnit().setDeviceID(other, &error));
  EXPECT_EQ(error.code, ca::kAudioHardwareUnspecifiedError);
  ASSERT_TRUE(out->auAudioUnit().setDeviceID(other, &error));
  const auto hw = out->inputFormat(0);
  ASSERT_TRUE(hw);
  EXPECT_EQ(hw->sampleRate(), 44100.0);
  EXPECT_EQ(hw->channelCount(), 6u);

  // The main mixer comes connected in the device's format; a mono player is spread to all six.
  auto mixer = engine.mainMixerNode();
  EXPECT_EQ(mixer->outputFormat(0)->channelCount(), 6u);
  auto player = AVAudioPlayerNode::make();
  engine.attach(player);
  const auto mono = *AVAudioFormat::standard(44100, 1);
  ASSERT_TRUE(engine.connect(player, mixer, mono));
  ASSERT_TRUE(engine.start(&error));
  ASSERT_TRUE(player->scheduleBuffer(constant(mono, 10, 0.5f)));
  player->play();
  server_->advance(20ms);
  const auto six = server_->sinkFrames(other);
  // Ten frames on six channels are 60 samples.
  ASSERT_GE(six.size(), 60u);
  // The recording is interleaved, so the first six samples are frame 0 on each channel.
  for (int c = 0; c < 6; ++c) EXPECT_EQ(six[c], 0.5f);
  // The default device must stay silent, since the sound belongs to the chosen one.
  for (float v : server_->sinkFrames(device_)) ASSERT_EQ(v, 0.0f);

  server_->setStreamConfiguration(other, 0);
  // A device without channels still reports a format, with a channel count of zero.
  EXPECT_EQ(out->inputFormat(0)->channelCount(), 0u);
}

TEST_F(Engine, StartFailuresCarryTheStatus) {
  AVAudioEngine engine;
  // This fault replaces the start itself, while the next case fails one call on the server; both
  // codes must come through unchanged.
  faults::failNextEngineStart(ca::kAudioHardwareNotReadyError);
  Error error;
  EXPECT_FALSE(engine.start(&error));
  EXPECT_EQ(error.code, ca::kAudioHardwareNotReadyError);
  EXPECT_FALSE(engine.isRunning());
  server_->failNext(simaudio::Call::createIOProcID, ca::kAudioHardwareIllegalOperationError);
  EXPECT_FALSE(engine.start(&error));
  EXPECT_EQ(error.code, ca::kAudioHardwareIllegalOperationError);
  // Comes last because the device does not return, and it was the only one.
  server_->removeDevice(device_);
  EXPECT_FALSE(engine.start(&error));
  EXPECT_EQ(error.code, ca::kAudioHardwareBadDeviceError);
}

TEST_F(Engine, DeviceChangesStopTheEngineAndPostAConfigurationChange) {
  const auto other = server_->addOutputDevice();
  struct Case {
    const char* what;
    std::function<void()> change;
    bool posts;
  };
  const Case cases[] = {
      {"nominal rate", [&] { server_->setNominalRate(device_, 44100); }, true},
      {"buffer size", [&] { server_->setBufferFrames(device_, 256); }, true},
      {"stream configuration", [&] { server_->setStreamConfiguration(device_, 4); }, true},
      {"default output", [&] { server_->setDefaultOutput(other); }, true},
      {"another device", [&] { server_->setNominalRate(other, 96000); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the case that moved the default output, and must happen before the new engine picks
    // its device.
    server_->setDefaultOutput(device_);
    // A fresh engine for each case, since a change that posts also leaves the engine stopped.
    AVAudioEngine engine;
    engine.mainMixerNode();
    ASSERT_TRUE(engine.start());
    // Carries the posting thread's ID and can be set only once: a second post would make
    // set_value() throw.
    std::promise<std::thread::id> posted;
    // Registered for this engine's address, so a change posted by another engine does not count.
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kAVAudioEngineConfigurationChange, &engine, nullptr, [&](const foundation::Notification& n) {
          EXPECT_EQ(n.object, &engine);
          EXPECT_FALSE(engine.isRunning());  // stopped before the post
          posted.set_value(std::this_thread::get_id());
        });
    auto future = posted.get_future();
    c.change();
    if (c.posts) {
      // Must stop the test on a time-out, because get() below would otherwise wait for ever.
      ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
      EXPECT_TRUE(future.get() != std::this_thread::get_id());
    } else {
      // That something does not happen can only be checked by waiting a while, so this case always
      // costs 50 ms.
      EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
      EXPECT_TRUE(engine.isRunning());
    }
    // The block refers to `engine` and `posted`, which end with this round, so it must not stay
    // registered.
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
  }
}

TEST_F(Engine, StopTearsTheIOProcedureDownInOrder) {
  AVAudioEngine engine;
  build(engine, *AVAudioFormat::standard(kRate, 2));
  // Drops the calls made by build(), leaving only what stop() causes.
  server_->clearCallLog();
  engine.stop();
  engine.stop();  // idempotent
  std::vector<simaudio::Call> calls;
  for (const auto& r : server_->callLog())
    if (r.call == simaudio::Call::deviceStop || r.call == simaudio::Call::destroyIOProcID) calls.push_back(r.call);
  // Comparing the whole list checks the order and also that the second stop() repeated neither
  // call.
  EXPECT_EQ(calls, (std::vector<simaudio::Call>{simaudio::Call::deviceStop, simaudio::Call::destroyIOProcID}));
  EXPECT_FALSE(engine.isRunning());
}

TEST(RoutingArbiter, BeginCompletesAsynchronouslyAndCallsAreCounted) {
  auto& arbiter = AVAudioRoutingArbiter::shared();
  // The arbiter is shared by the whole process, so counts from earlier use have to be cleared.
  arbiter.resetCounts();
  std::promise<std::thread::id> done;
  arbiter.beginArbitration(AVAudioRoutingArbitrationCategory::playAndRecord, [&](bool changed, const std::optional<Error>& error) {
    EXPECT_FALSE(changed);
    EXPECT_FALSE(error.has_value());
    done.set_value(std::this_thread::get_id());
  });
  // get() waits until the handler has run, so `done` is no longer needed by it when the test ends.
  EXPECT_TRUE(done.get_future().get() != std::this_thread::get_id());
  arbiter.leaveArbitration();
  EXPECT_EQ(arbiter.beginCount(), 1);
  EXPECT_EQ(arbiter.leaveCount(), 1);
}

