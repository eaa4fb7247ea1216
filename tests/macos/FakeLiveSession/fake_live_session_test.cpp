// The fake live session behaves as the core does where the audio layer and the engine can see
// it: creation rules and scripted outcomes, constant-mask stems, generations, the kept report,
// readiness and the settable snapshot.
#include "FakeLiveSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <live_clock.h>

#include <cstring>
#include <string>
#include <vector>

namespace fakelive {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Exercises the fake live session through its call table, with creation scripts, call counts and
// received configurations held by one shared FakeLiveCore. Each test creates a session, hands it
// the Recorder's callbacks, pushes capture blocks, then compares what the Recorder kept with what
// the snapshot reports. Native output has to be enabled before a push reaches the callbacks.
// Because the core is shared by the whole process, the fixture resets it on both sides of a test.
LiveSessionConfig config(std::uint32_t type = LIVE_SEPARATION_TYPE_FOUR_STEMS, const char* mode = "chunk16X") {
  return LiveSessionConfig{"medium", type, "/models/m.crypt", mode, 44100, 2, 512};
}

// A raw receiver of the callbacks: every reset and every write with its first frame's planes.
struct Recorder {
  struct Write {
    std::uint64_t generation, start;
    std::uint32_t frames;
    std::vector<float> firstFrame;  // slot s, channel c at 2 s + c
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> resets;  // generation, rate
  std::vector<Write> writes;

  static void onReset(void* c, std::uint64_t g, std::uint32_t rate, std::uint32_t) {
    static_cast<Recorder*>(c)->resets.emplace_back(g, rate);
  }
  static void onWrite(void* c, std::uint64_t g, std::uint64_t start, std::uint32_t frames, const float* s) {
    Write w{g, start, frames, {}};
    // A slot is one block of interleaved stereo, frames * 2 floats long: with 16 frames, slot 3
    // starts at sample 96. Only the first left and right samples of each slot are kept.
    for (std::uint32_t slot = 0; slot < LIVE_STEM_SLOT_COUNT; ++slot)
      for (std::uint32_t ch = 0; ch < 2; ++ch) w.firstFrame.push_back(s[std::size_t{slot} * frames * 2 + ch]);
    static_cast<Recorder*>(c)->writes.push_back(std::move(w));
  }
  // The context is this object's address, so the Recorder must neither move nor die while a
  // session may still call it.
  LiveNativeStemOutputCallbacks callbacks() { return {this, &onReset, &onWrite}; }
};

class FakeSession : public ::testing::Test {
 protected:
  void SetUp() override { FakeLiveCore::shared().reset(); }
  // Destroys the session a test left behind and counts live sessions before the reset, so the
  // reset cannot influence that count. A test that destroys its own session must null the member,
  // or it is destroyed twice.
  void TearDown() override {
    if (session) calls.destroy(session);
    EXPECT_EQ(FakeLiveCore::shared().liveSessions(), 0u);
    FakeLiveCore::shared().reset();
  }
  // Overwrites the member without destroying an earlier session, so a test that creates again
  // after a success must destroy first.
  LiveSession* create(const LiveSessionConfig& c) {
    session = calls.createCalibrated(&c, error, sizeof error);
    return session;
  }
  // The default input is +1 on the left and -1 on the right, so a stem's samples read directly as
  // its gain, with the sign showing the channel.
  void push(std::uint32_t frames, float left = 1.0f, float right = -1.0f) {
    std::vector<float> in;
    for (std::uint32_t i = 0; i < frames; ++i) in.insert(in.end(), {left, right});
    calls.captureInterleavedAtTimeNs(session, in.data(), frames, 5'000);
  }
  FakeLiveSession& fake() { return *FakeLiveCore::from(session); }

  marlo::LiveSessionCalls calls = fakeLiveSessionCalls();
  LiveSession* session = nullptr;
  char error[64] = {};
  Recorder recorder;
};

TEST_F(FakeSession, CreationValidatesLikeTheCoreThenAnswersAsScripted) {
  struct Case {
    const char* name;
    LiveSessionConfig config;
    const char* message;
  };
  LiveSessionConfig mono = config();
  mono.channels = 1;
  LiveSessionConfig noPath = config();
  noPath.model_path = "";
  LiveSessionConfig badType = config(2);
  // The first three share one message. The last passes that check with type 0 and fails on its
  // mode, whose spelling counts: chunk64x is unknown, while chunk64X is accepted as a mode name.
  const Case cases[] = {
      {"mono", mono, "Live session configuration is incomplete"},
      {"no path", noPath, "Live session configuration is incomplete"},
      {"separation type 2", badType, "Live session configuration is incomplete"},
      {"mode", config(0, "chunk64x"), "Unknown initial chunk mode: chunk64x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create(c.config), nullptr) << c.name;
    EXPECT_STREQ(error, c.message) << c.name;
  }
  EXPECT_EQ(calls.createCalibrated(nullptr, error, sizeof error), nullptr);

  // Validation comes first, so the script is still whole here.
  live::ManualClock clock;
  // Must be installed before the delayed creation below, which then advances the manual clock
  // instead of waiting two real seconds.
  live::ScopedClock scoped(clock);
  // One entry is used per creation that passes validation, in order: a 100-character refusal, an
  // empty refusal, then a success after 2 s.
  FakeLiveCore::shared().scriptCreations({{std::string(100, 'x'), 0, false}, {std::string(), 0, false},
                                          {std::nullopt, 2'000'000'000, false}});
  EXPECT_EQ(create(config()), nullptr);
  EXPECT_EQ(std::strlen(error), sizeof error - 1) << "cut to the buffer";
  EXPECT_EQ(create(config()), nullptr);
  // An empty scripted message still refuses; the caller gets the general text instead of an empty
  // buffer.
  EXPECT_STREQ(error, "Unknown Live session initialization error");
  const std::uint64_t before = clock.now_ns();
  ASSERT_NE(create(config(LIVE_SEPARATION_TYPE_KARAOKE, nullptr)), nullptr);
  EXPECT_EQ(clock.now_ns() - before, 2'000'000'000u) << "the delay is slept on the clock seam";

  // Four table cases, the null configuration and three scripted creations make 8 calls. The null
  // one has no configuration to record, hence 7 below.
  EXPECT_EQ(FakeLiveCore::shared().calls(Call::createCalibrated), 8u);
  const auto configs = FakeLiveCore::shared().receivedConfigs();
  ASSERT_EQ(configs.size(), 7u);
  EXPECT_EQ(configs.back().separationType, LIVE_SEPARATION_TYPE_KARAOKE);
  // The record keeps the null mode as an empty string, while the snapshot shows the default it
  // resolved to.
  EXPECT_EQ(configs.back().initialChunkMode, "");
  const LiveSessionSnapshot s = calls.snapshot(session);
  EXPECT_STREQ(s.initial_chunk_mode, "chunk64X");
  EXPECT_STREQ(s.profile_id, "medium");
  EXPECT_EQ(s.compatibility, 1u);
}

TEST_F(FakeSession, StemsAreTheDevelopmentModelsConstantMasks) {
  struct Case {
    std::uint32_t type;
    std::vector<float> firstFrame;
  };
  // The gains add up to the input: 0.5 + 0.25 + 0.125 + 0 + 0.125 = 1 for four stems, and 0.5 +
  // 0.5 = 1 for karaoke, which fills only slots 0 and 3. All are exact in binary, so the vectors
  // can be compared with ==.
  const Case cases[] = {
      {LIVE_SEPARATION_TYPE_FOUR_STEMS, {0.5f, -0.5f, 0.25f, -0.25f, 0.125f, -0.125f, 0, 0, 0.125f, -0.125f}},
      {LIVE_SEPARATION_TYPE_KARAOKE, {0.5f, -0.5f, 0, 0, 0, 0, 0.5f, -0.5f, 0, 0}},
  };
  for (const Case& c : cases) {
    FakeLiveCore::shared().reset();
    Recorder r;
    ASSERT_NE(create(config(c.type)), nullptr);
    const auto cb = r.callbacks();
    ASSERT_TRUE(calls.enableNativeStemOutput(session, &cb));
    push(16);
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0].firstFrame, c.firstFrame);
    // Ends the session while this case's Recorder still exists, and clears the member so that
    // TearDown does not destroy it again.
    calls.destroy(session);
    session = nullptr;
  }
}

TEST_F(FakeSession, GenerationsPositionsAndTheOneShotKnobs) {
  FakeLiveCore::shared().setSessionSettings({.outputSampleRate = 48000});
  ASSERT_NE(create(config()), nullptr);
  EXPECT_EQ(calls.outputSampleRate(session), 44100u) << "the capture rate until native output";
  push(8);  // separated and thrown away
  const auto cb = recorder.callbacks();
  ASSERT_TRUE(calls.enableNativeStemOutput(session, &cb));
  EXPECT_EQ(calls.outputSampleRate(session), 48000u);
  push(8);
  push(8);
  // The two blocks before this end at 16, so a gap of 5 starts the next at 21. That one ends at
  // 29, and an overlap of 3 puts its successor at 26.
  fake().gapNextWrite(5);
  push(8);  // 21
  fake().overlapNextWrite(3);
  push(8);  // 26
  fake().restartNextWriteAtZero();
  push(8);  // 0, same generation
  calls.notifyCaptureDiscontinuity(session);
  push(8);  // dropped: opens generation 2
  push(8);
  ASSERT_TRUE(calls.enableNativeStemOutput(session, &cb));  // generation 3
  push(8);

  // Two enables and one discontinuity give three resets. Restarting at zero sends none, which is
  // why (1, 0) appears twice among the writes.
  EXPECT_THAT(recorder.resets, ElementsAre(Pair(1, 48000), Pair(2, 48000), Pair(3, 48000)));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
  for (const auto& w : recorder.writes) writes.emplace_back(w.generation, w.start);
  EXPECT_THAT(writes, ElementsAre(Pair(1, 0), Pair(1, 8), Pair(1, 21), Pair(1, 26), Pair(1, 0), Pair(2, 0), Pair(3, 0)));
  const LiveSessionSnapshot s = calls.snapshot(session);
  // Nine pushes of 8 frames: the one before native output and the one dropped at the discontinuity
  // count as captured too.
  EXPECT_EQ(s.diagnostics.captured_frames, 72u);
  EXPECT_EQ(s.diagnostics.discontinuities, 1u);
  EXPECT_EQ(s.diagnostics.last_capture_time_ns, 5'000u);
}

TEST_F(FakeSession, KeepsTheCurrentGenerationsReportAndDerivesReadinessFromIt) {
  // Lead = ceil(4410 x 48000 / 44100) = 4800 output frames.
  FakeLiveCore::shared().setSessionSettings({.outputSampleRate = 48000, .targetDelayFrames = 4410});
  ASSERT_NE(create(config()), nullptr);
  const auto cb = recorder.callbacks();
  ASSERT_TRUE(calls.enableNativeStemOutput(session, &cb));

  // The fixed 900 and 100 give the coverage checked below: 900 / (900 + 100) = 0.9.
  auto report = [&](std::uint64_t g, std::uint64_t queued, std::uint64_t t) {
    const LiveNativeOutputReport r{g, queued, 900, 100, t, 1};
    calls.reportNativeOutputState(session, &r);
  };
  // One frame short of the 4800-frame lead; the next report meets it exactly and is enough.
  report(1, 4799, 7);
  EXPECT_EQ(calls.snapshot(session).ready_for_activation, 0u);
  report(1, 4800, 0);
  LiveSessionSnapshot s = calls.snapshot(session);
  EXPECT_EQ(s.ready_for_activation, 1u);
  EXPECT_EQ(s.diagnostics.last_render_time_ns, 7u) << "a zero time keeps the previous one";
  EXPECT_EQ(s.wet_coverage_valid, 1u);
  EXPECT_DOUBLE_EQ(s.wet_coverage, 0.9);
  // Generation 0 is not the current one. Had its empty queue been kept, readiness would have
  // fallen back to 0.
  report(0, 0, 0);
  EXPECT_EQ(calls.snapshot(session).ready_for_activation, 1u) << "another generation's report is ignored";
  EXPECT_EQ(fake().reports().size(), 3u) << "but recorded";

  fake().update([](SessionFields& f) { f.adapting = true; });
  EXPECT_EQ(calls.snapshot(session).ready_for_activation, 0u);
  // Adapting is cleared in the same update, so the failure alone accounts for the missing
  // readiness and for should_stop.
  fake().update([](SessionFields& f) {
    f.adapting = false;
    f.failure = LiveSessionFailurePhasePerformanceIncompatible;
    f.failureTrigger = LiveSessionFailureTriggerGrowingBacklog;
    f.errorCode = "performance_incompatible";
    f.error = "No safer audio policy could be prepared";
    f.inferenceActive = true;
    f.inferenceElapsedMs = 31'000.0;
  });
  s = calls.snapshot(session);
  EXPECT_EQ(s.should_stop, 1u);
  EXPECT_EQ(s.ready_for_activation, 0u);
  EXPECT_STREQ(s.error, "No safer audio policy could be prepared");
  EXPECT_EQ(calls.failureTrigger(session), LiveSessionFailureTriggerGrowingBacklog);
  EXPECT_EQ(calls.inferenceOperationState(session).active, 1u);
  EXPECT_EQ(calls.inferenceOperationState(session).elapsed_ms, 31'000.0);
  // The editor has the last word on a snapshot: its 2 replaces the 0 derived from the failure.
  fake().setSnapshotEditor([](LiveSessionSnapshot& snap) { snap.ready_for_activation = 2; });
  EXPECT_EQ(calls.snapshot(session).ready_for_activation, 2u);

  // Heartbeats and the peak, as the core keeps them.
  calls.reportNativeOutputRenderTime(session, 0);
  calls.reportNativeOutputRenderTime(session, 11);
  calls.reportNativeOutputPeak(session, -0.5f);
  EXPECT_EQ(calls.nativeOutputPeak(session), 0.0f);
  calls.reportNativeOutputPeak(session, 0.75f);
  // NaN leaves the stored peak at 0.75, just as the negative value above left it at zero.
  calls.reportNativeOutputPeak(session, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(calls.nativeRenderHeartbeatCount(session), 1u);
  EXPECT_EQ(calls.nativeOutputPeak(session), 0.75f);
  ASSERT_TRUE(fake().currentReport());
  EXPECT_EQ(fake().currentReport()->last_render_time_ns, 11u);
}

TEST_F(FakeSession, ANullSessionIsHarmlessAndAFailingEnableIsScripted) {
  EXPECT_EQ(calls.snapshot(nullptr).compatibility, 0u);
  calls.destroy(nullptr);
  EXPECT_EQ(calls.captureInterleavedAtTimeNs(nullptr, nullptr, 4, 0), 0u);
  // The third field lets creation succeed and makes the later enable fail, before any reset
  // reaches the receiver.
  FakeLiveCore::shared().scriptCreations({{std::nullopt, 0, true}});
  ASSERT_NE(create(config()), nullptr);
  const auto cb = recorder.callbacks();
  EXPECT_FALSE(calls.enableNativeStemOutput(session, &cb));
  EXPECT_TRUE(recorder.resets.empty());
}

}  // namespace
}  // namespace fakelive
