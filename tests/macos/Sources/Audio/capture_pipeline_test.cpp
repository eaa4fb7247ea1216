// The capture pipeline from the device's IO buffers to the session's pushes: buffer limits and
// layouts, rate conversion, the silence gate, dropped chunks and the worker's failures.
#include "Audio/CaptureSilenceGate.h"
#include "Audio/MacMutedSystemCapture.h"
#include "Audio/MutedCaptureContext.h"
#include "capture_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Action = CaptureSilenceGate::Action;

TEST(CaptureSilenceGate, SoundAndHalfASecondOfSilenceAfterItPassOneResetClosesIt) {
  // The threshold is a magnitude of one millionth and it is strict: 1e-6 in either sign is still
  // silence, 1.1e-6 in either sign is sound. One sample above it is enough, wherever it sits in
  // the buffer.
  EXPECT_FALSE(CaptureSilenceGate::hasSignal(std::vector<float>{1e-6f, -1e-6f, 0.0f}.data(), 3));
  EXPECT_TRUE(CaptureSilenceGate::hasSignal(std::vector<float>{0.0f, 1.1e-6f}.data(), 2));
  EXPECT_TRUE(CaptureSilenceGate::hasSignal(std::vector<float>{-1.1e-6f}.data(), 1));

  struct Step {
    bool signal;
    std::uint64_t timeNs;
    Action action;
  };
  // The base is well above zero so that the unsigned t - 10 of the first step cannot wrap.
  const std::uint64_t t = 7'000'000'000;
  // The steps run in order through one gate, so each row depends on the state the rows before it
  // left. The hangover counts from the latest sound: the second one, at t + 700 ms, moves the last
  // pushed instant to t + 1200 ms, and one nanosecond later the gate closes with its own single
  // reset.
  const std::vector<Step> steps = {
      {false, t - 10, Action::drop},                      // closed: silence is dropped
      {true, t, Action::push},                            // sound opens the gate
      {false, t + 250'000'000, Action::push},             // the hangover
      {false, t + 500'000'000, Action::push},             // its last instant is included
      {false, t + 500'000'001, Action::dropAndReset},     // past it: one reset
      {false, t + 600'000'000, Action::drop},             // and no more
      {true, t + 700'000'000, Action::push},              // sound opens it again
      {false, t + 1'200'000'000, Action::push},
      {false, t + 1'200'000'001, Action::dropAndReset},
  };
  CaptureSilenceGate gate;
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(gate.admit(steps[i].signal, steps[i].timeNs), steps[i].action) << "step " << i;
}

// The capacity is the largest chunk, 4096 frames, scaled by session rate over tap rate, rounded
// up, plus 512. From 48000 to 44100 that is 3763.2, so 3764 + 512 = 4276; at equal rates 4096 +
// 512 = 4608; from 96000 it is 1881.6, so 1882 + 512 = 2394.
TEST(MutedCaptureContext, ConverterOutputHoldsAChunkAtTheSessionRatePlusSlack) {
  EXPECT_EQ(MutedCaptureContext::converterOutputCapacity(44100, 48000), 4276u);
  EXPECT_EQ(MutedCaptureContext::converterOutputCapacity(44100, 44100), 4608u);
  EXPECT_EQ(MutedCaptureContext::converterOutputCapacity(44100, 96000), 2394u);
}

class CapturePipelineTest : public CaptureFixture {
 protected:
  // Speakers at `rate` playing (0.25, -0.5), the mute and a running capture into a new session.
  void startCapturing(double rate, simaudio::AggregateIOConfig io = {}) {
    // The mute has to come before the capture, which refuses to start without a tap. The IO shape
    // is set before the capture builds the device that delivers it.
    addSpeakers(rate);
    server().setAggregateIOConfig(io);
    capture.acquireMute(changes.handler());
    session = makeSession();
    capture.startCapture(session);
  }
  std::vector<Push> pushes() const { return SessionRecorder::shared().pushes(); }
  int discontinuities() const { return SessionRecorder::shared().discontinuities(); }
  MacSystemAudioRouteChange failure(const std::string& reason) const {
    return {MacSystemAudioRouteChangeKind::captureConfiguration, capture.aggregateDeviceID(), reason};
  }

  // It runs on the same virtual-time driver as the server, so advancing the driver moves the
  // device cycles and the capture worker together. As a member of the derived class it is
  // destroyed before the fixture's server and driver.
  MacMutedSystemCapture capture{driver};
  ChangeRecorder changes;
  std::shared_ptr<LiveSessionHandle> session;
};

// Tests that make a capture per case.
using CaptureCasesTest = CaptureFixture;

// The limit of 4096 frames is inclusive. The cases beyond it, a buffer with less than a whole
// frame and one with an absurd channel count must not reach the session at all, and all three end
// with the same status.
TEST_F(CaptureCasesTest, BuffersOfOneFrameUpTo4096PassLargerOrSmallerOnesEndTheCapture) {
  struct Case {
    const char* name;
    simaudio::AggregateIOConfig io;
    bool passes;
  };
  for (const Case& c : {Case{"4096 frames", {.bufferFrames = 4096}, true},
                        Case{"4097 frames", {.bufferFrames = 4097}, false},
                        Case{"half a frame", {.bufferFrames = 512, .shape = simaudio::InputShape::subFrame}, false},
                        Case{"2^30 channels", {.bufferFrames = 512, .shape = simaudio::InputShape::absurdChannels},
                             false}}) {
    SCOPED_TRACE(c.name);
    MacMutedSystemCapture capture(driver);
    ChangeRecorder changes;
    // The recorder is one object for the whole process and SetUp clears it only once per test, so
    // each case clears it again, or it would count the pushes of the case before.
    SessionRecorder::shared().clear();
    logs->clear();
    server().setAggregateIOConfig(c.io);
    // The server outlives the cases. Only the first one adds speakers; adding them again would put
    // a second source into the mix.
    if (server().defaultOutput() == 0) addSpeakers(44100);
    capture.acquireMute(changes.handler());
    capture.startCapture(makeSession());
    const ca::AudioObjectID device = capture.aggregateDeviceID();
    // At 44100 Hz a cycle of 4096 frames lasts about 93 ms, so 400 ms leaves room for several of
    // them.
    driver.advance(400ms);
    if (c.passes) {
      ASSERT_THAT(SessionRecorder::shared().pushes(), Not(IsEmpty()));
      EXPECT_EQ(SessionRecorder::shared().pushes().back().frames, 4096u);
      EXPECT_THAT(changes.changes(), IsEmpty());
    } else {
      const std::string reason = "Apple Core Audio capture failed (-10874)";
      EXPECT_THAT(SessionRecorder::shared().pushes(), IsEmpty());
      EXPECT_THAT(changes.changes(), ElementsAre(MacSystemAudioRouteChange{
                                         MacSystemAudioRouteChangeKind::captureConfiguration, device, reason}));
      EXPECT_THAT(errorLogs(), ElementsAre("capture: operation=capture-worker state=failed reason=" + reason));
      EXPECT_EQ(SessionRecorder::shared().discontinuities(), 1);
    }
  }
}

TEST_F(CaptureCasesTest, PlanarAndMonoBuffersAreInterleaved) {
  struct Case {
    simaudio::InputLayout layout;
    float left, right;
  };
  addSpeakers(44100, 0.25f, -0.5f);
  // Mono carries the mean of the two channels, (0.25 - 0.5) / 2 = -0.125, which then goes to both
  // sides. When the second planar buffer is null, the first one serves as left and right.
  for (const Case& c : {Case{simaudio::InputLayout::interleavedStereo, 0.25f, -0.5f},
                        Case{simaudio::InputLayout::planarStereo, 0.25f, -0.5f},
                        Case{simaudio::InputLayout::mono, -0.125f, -0.125f},
                        Case{simaudio::InputLayout::planarNullSecond, 0.25f, 0.25f}}) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    MacMutedSystemCapture capture(driver);
    SessionRecorder::shared().clear();
    server().setAggregateIOConfig({.bufferFrames = 441, .layout = c.layout});
    capture.acquireMute({});
    capture.startCapture(makeSession());
    driver.advance(200ms);
    ASSERT_THAT(SessionRecorder::shared().pushes(), Not(IsEmpty()));
    // Exact comparison works here because the tap runs at the session rate and the values are
    // binary fractions.
    const Push last = SessionRecorder::shared().pushes().back();
    EXPECT_EQ(last.frames, 441u);
    EXPECT_EQ(last.left, c.left);
    EXPECT_EQ(last.right, c.right);
  }
}

TEST_F(CapturePipelineTest, ATapAtAnotherRateIsConvertedToTheSessionRate) {
  startCapturing(48000, {.bufferFrames = 480});
  const std::uint64_t start = driver.manualClock().hostNowNs();
  driver.advance(1s);
  // The sum may lie between 39690 and 44100 frames, so conversion may lose a little at the start
  // but never yields more than a second's worth.
  std::uint64_t frames = 0;
  for (const Push& p : pushes()) frames += p.frames;
  // About a second at 44.1 kHz, less the device's start-up delay and the converter's filter.
  EXPECT_NEAR(static_cast<double>(frames), 44100.0 * 0.95, 44100.0 * 0.05);
  const Push last = pushes().back();
  EXPECT_NEAR(last.left, 0.25f, 1e-4f);
  EXPECT_NEAR(last.right, -0.5f, 1e-4f);
  // The device's host time has to survive the conversion: a push that lost it would carry zero.
  EXPECT_GT(last.hostTimeNs, start);
  EXPECT_THAT(changes.changes(), IsEmpty());
}

TEST_F(CapturePipelineTest, SilenceIsPushedForHalfASecondAfterSoundThenOneResetStopsIt) {
  addSpeakers(44100, 0.0f, 0.0f);  // silent speakers, so the source below is all there is
  addConstantSource(44100, 0.25f, -0.5f, {{0.3, 2.0}});
  // This test does not use startCapturing, whose speakers bring a sounding source that would hide
  // the silence.
  capture.acquireMute({});
  capture.startCapture(makeSession());
  driver.advance(1500ms);

  const std::vector<Push> all = pushes();
  ASSERT_THAT(all, Not(IsEmpty()));
  std::uint64_t lastSound = 0;
  std::uint64_t lastPushed = 0;
  for (const Push& p : all) {
    // The source's silence is exact zeros, so any non-zero peak marks a push with sound.
    if (p.peak > 0) lastSound = p.hostTimeNs;
    lastPushed = p.hostTimeNs;
  }
  EXPECT_EQ(capture.lastSignalTimeNs(), lastSound);
  // Pushes fall on IO cycles, so the last one can end a little short of the 500 ms limit; 20 ms is
  // allowed for that, but nothing may come after it.
  EXPECT_LE(lastPushed, lastSound + 500'000'000);
  EXPECT_GT(lastPushed, lastSound + 480'000'000) << "silence goes on for the whole hangover";
  EXPECT_EQ(discontinuities(), 1);

  driver.advance(2s);  // the source sounds again
  EXPECT_GT(pushes().back().peak, 0.0f);
  EXPECT_EQ(discontinuities(), 1) << "a return from silence needs no second reset";
}

TEST_F(CapturePipelineTest, BuffersWithoutHostTimeArePushedWithNoneAndDatedNow) {
  startCapturing(44100, {.bufferFrames = 441, .hostTimeValid = false});
  driver.advance(300ms);
  ASSERT_THAT(pushes(), Not(IsEmpty()));
  // Zero stands for no host time. The capture does not put its own clock reading into the push,
  // although it uses that clock to date the last signal.
  for (const Push& p : pushes()) EXPECT_EQ(p.hostTimeNs, 0u);
  const std::uint64_t now = driver.manualClock().hostNowNs();
  ASSERT_TRUE(capture.lastSignalTimeNs().has_value());
  EXPECT_LE(*capture.lastSignalTimeNs(), now);
  // A cycle of 441 frames lasts 10 ms, so the newest sound may be at most two cycles old.
  EXPECT_GE(*capture.lastSignalTimeNs(), now - 20'000'000);
}

TEST_F(CapturePipelineTest, EachNewDropCountResetsTheOutputOnce) {
  startCapturing(44100, {.bufferFrames = 441});
  driver.advance(200ms);
  EXPECT_EQ(discontinuities(), 0);
  const ca::AudioObjectID device = capture.aggregateDeviceID();
  // A stalled device catches up with its cycles back to back: far more than the ring's 128
  // chunks arrive before the worker runs again.
  for (int stall = 1; stall <= 2; ++stall) {
    // At 10 ms a chunk the ring holds 1.28 s, while a stall of 3 s leaves about 300 chunks to
    // catch up. The further 200 ms let the device and the worker recover.
    server().stallIO(device, 3s);
    driver.advance(3200ms);
    EXPECT_EQ(discontinuities(), stall);
  }
  const std::size_t pushed = pushes().size();
  driver.advance(200ms);
  EXPECT_GT(pushes().size(), pushed) << "dropped chunks are no failure";
  EXPECT_THAT(changes.changes(), IsEmpty());
}

TEST_F(CaptureCasesTest, WorkerFailuresReachTheNewestHandler) {
  struct Case {
    const char* name;
    // The fault is kept as a function so that it can be armed in the middle of the case, after the
    // first worker has been set up without it.
    std::function<void()> fault;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"input buffer", [] { av::faults::failNextBufferAllocations(1); }, "Unable to allocate the Apple capture input buffer"},
      {"converter", [] { av::faults::failNextConverterCreation(); }, "Apple could not create the capture sample-rate converter"},
      {"conversion", [] { av::faults::failNextConversion(av::Error{"test", 7, "the filter broke"}); },
       "Apple capture conversion failed: the filter broke"},
  };
  // The tap rate must differ from the session's 44100 Hz, or there would be no converter to fail.
  addSpeakers(48000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs->clear();
    MacMutedSystemCapture capture(driver);
    ChangeRecorder replaced, newest;
    capture.acquireMute(replaced.handler());
    capture.startCapture(makeSession());
    driver.settle();  // the first worker is set up and polls
    capture.acquireMute(newest.handler());  // while capturing: only the handler changes
    c.fault();
    capture.startCapture(makeSession());  // a fresh worker meets the fault
    driver.advance(300ms);
    EXPECT_THAT(replaced.changes(), IsEmpty());
    EXPECT_THAT(newest.changes(), ElementsAre(MacSystemAudioRouteChange{
                                      MacSystemAudioRouteChangeKind::captureConfiguration, capture.aggregateDeviceID(), c.reason}));
    EXPECT_THAT(errorLogs(), ElementsAre("capture: operation=capture-worker state=failed reason=" + c.reason));
    // TearDown resets the faults only after the last case, so one left armed here would strike the
    // next.
    av::faults::resetFaults();
  }
}

}  // namespace
}  // namespace marlo::testing
