// The session bridge over the fake session: the model check, the configuration, how creation
// failures read, enabling native output, and the snapshot's conversion.
#include "session_handle_fixture.h"

#include <cstring>
#include <filesystem>

namespace marlo::testing {
namespace {

using fakelive::Call;
using fakelive::FakeLiveCore;

// Builds session handles over the fake core and compares what the core received with what the
// handle reports. Construction runs in a fixed order: find the model file, create the session,
// enable native output, attach. The failure tests stop it at one of these steps and use the core's
// call counts to show which later steps were not reached and whether the session was given back.
// The core is one shared object, so scripted results and counts rely on the fixture's reset around
// each test.
class SessionHandle : public SessionHandleFixture {};

TEST_F(SessionHandle, AMissingModelFailsBeforeAnyCoreCall) {
  // SetUp wrote a file for each profile; this removes the one that the default profile, medium,
  // needs.
  std::filesystem::remove(dir.path() / "models" / "4stems128cm17.crypt");
  // The test program is no ".app": the development root is the one place searched.
  EXPECT_EQ(failure(), LiveError::message("Sonarvelle model is missing: 4stems128cm17.crypt (searched " +
                                          (dir.path() / "models" / "4stems128cm17.crypt").string() + ")"));
  // A count of zero proves that the file check comes before creation, so there is no session to
  // clean up.
  EXPECT_EQ(FakeLiveCore::shared().totalCalls(), 0u);
}

TEST_F(SessionHandle, CreatesEnablesAndAttachesWithTheProfilesConfiguration) {
  // Neither argument is a default of make(), so the values checked below must have come from the
  // profile and mode passed here.
  auto handle = make(LiveModelProfile::find("karaoke"), LiveChunkMode::chunk8X);
  const auto configs = FakeLiveCore::shared().receivedConfigs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].modelId, "karaoke");
  EXPECT_EQ(configs[0].separationType, 1u);
  EXPECT_EQ(std::filesystem::path(configs[0].modelPath), dir.path() / "models" / "vocals16cm17.crypt");
  EXPECT_EQ(configs[0].initialChunkMode, "chunk8X");
  EXPECT_EQ(configs[0].sampleRate, 44100u);
  EXPECT_EQ(configs[0].channels, 2u);
  EXPECT_EQ(configs[0].renderQuantumFrames, 512u);

  EXPECT_EQ(handle->sampleRate(), 44100u);
  EXPECT_EQ(handle->channels(), 2u);
  ASSERT_TRUE(handle->nativeOutput());
  EXPECT_EQ(handle->nativeOutput()->currentGeneration(), 1u) << "the first reset arrived while enabling";
  EXPECT_TRUE(handle->nativeOutput()->status().attached);
  const auto reports = fake(*handle).reports();
  ASSERT_EQ(reports.size(), 1u) << "only attach reports: the reset came before the session was known";
  EXPECT_EQ(reports[0].report.generation, 1u);

  // Dropping the last owner must destroy the session exactly once; TearDown separately checks that
  // none is left alive.
  handle.reset();
  EXPECT_EQ(FakeLiveCore::shared().calls(Call::destroy), 1u);
}

TEST_F(SessionHandle, CreationFailuresAboutRealTimeAbilityReadAsMissingCapacity) {
  const LiveError::Presentation capacity{LiveFailureCode::performanceIncompatible, ""};
  struct Case {
    const char* text;
    bool capacity;
  };
  // Letter case does not matter, and both "realtime" and "Real-Time" count as a capacity failure.
  // "real time" with a space does not, so the last row stays a plain message. The rows about
  // calibration or a model that will not open guard against matching too widely.
  const Case cases[] = {
      {"The selected Separation Profile cannot sustain realtime processing", true},
      {"The replacement audio policy cannot sustain realtime processing", true},
      {"Unable to allocate the realtime audio core", true},
      {"This machine is not Real-Time capable", true},
      {"REALTIME", true},
      {"Unable to initialize the Separation Profile", false},
      {"Unable to open Sonarvelle model: /tmp/x.crypt", false},
      {"Sonarvelle calibration inference failed", false},
      {"Sonarvelle calibration returned invalid stem output", false},
      {"Sonarvelle calibration did not produce enough output", false},
      {"Sonarvelle calibration requests too many output samples", false},
      {"Live session configuration is incomplete", false},
      {"real time", false},
  };
  for (const Case& c : cases) {
    // One scripted creation per case, used up by the single make() inside failure(). The text is
    // the core's message, and the last field leaves enabling alone.
    FakeLiveCore::shared().scriptCreations({{std::string(c.text), 0, false}});
    const LiveError e = failure();
    if (c.capacity)
      EXPECT_EQ(e, LiveError::presentation(capacity.code, c.text)) << c.text;
    else
      EXPECT_EQ(e, LiveError::message(c.text)) << c.text;
  }
  // A creation that failed produced no session, so there is nothing to enable and nothing to
  // destroy, across all the cases.
  EXPECT_EQ(FakeLiveCore::shared().calls(Call::enableNativeStemOutput), 0u);
  EXPECT_EQ(FakeLiveCore::shared().calls(Call::destroy), 0u);
}

TEST_F(SessionHandle, ACreationTextCutMidCharacterIsRepaired) {
  // The core cuts its message at the buffer size, which may split a character.
  std::string text(LiveSessionHandle::kErrorBufferSize - 2, 'a');
  // With a buffer of N bytes the text is N-2 letters plus 2 bytes, N in all. One byte goes to the
  // terminator, so N-1 survive: the letters and the lead byte C3. That lone byte must come out as
  // the replacement character, EF BF BD, to keep the description valid UTF-8.
  text += "\xC3\xA9";  // one byte too many: the cut leaves a lone lead byte
  FakeLiveCore::shared().scriptCreations({{text, 0, false}});
  const LiveError e = failure();
  EXPECT_EQ(e.description(), std::string(LiveSessionHandle::kErrorBufferSize - 2, 'a') + "\xEF\xBF\xBD");
}

TEST_F(SessionHandle, AFailedEnableDestroysTheSession) {
  // No creation error, but enabling is told to fail, so a session exists when the constructor
  // throws.
  FakeLiveCore::shared().scriptCreations({{std::nullopt, 0, true}});
  EXPECT_EQ(failure(), LiveError::message("Unable to configure native macOS stem output"));
  // make() never returns a handle here, so no caller could release the session; the failing
  // construction has to do it itself, and once.
  EXPECT_EQ(FakeLiveCore::shared().calls(Call::destroy), 1u);
}

TEST(SharedSessionSnapshot, Conversion) {
  LiveSessionSnapshot s{};
  // The flags are integers in the C struct. The values 2 and 3 are nonzero but not 1, so they
  // separate an exact comparison from a plain truth test.
  s.ready_for_activation = 2;
  s.should_stop = 1;
  s.is_adapting = 3;
  s.wet_coverage_valid = 0;
  s.wet_coverage = 0.5;
  s.failure = 2;
  s.target_delay_frames = 4410;
  s.processing_latency_ms = 170.0;
  s.diagnostics.captured_frames = 99;
  // With no terminator in the array, the conversion must stop at the array's size; looking for a
  // NUL would read on into the next field.
  std::memset(s.backend, 'b', sizeof s.backend);  // full length, no NUL
  std::memset(s.error, 'e', sizeof s.error);
  std::strcpy(s.chunk_mode, "chunk8X");
  std::strcpy(s.profile_id, "caf\xC3");  // cut inside a character
  auto out = SharedLiveSessionSnapshot::from(s, LiveSessionFailureTriggerMissingOutput);
  EXPECT_FALSE(out.readyForActivation) << "only exactly 1 is true";
  EXPECT_TRUE(out.shouldStop);
  EXPECT_FALSE(out.isAdapting);
  EXPECT_FALSE(out.wetCoverage) << "absent unless valid is exactly 1";
  EXPECT_EQ(out.failure, 2u);
  EXPECT_EQ(out.failureTrigger, LiveSessionFailureTriggerMissingOutput);
  EXPECT_EQ(out.targetDelayFrames, 4410u);
  EXPECT_EQ(out.processingLatencyMs, 170.0);
  EXPECT_EQ(out.diagnostics.captured_frames, 99u);
  EXPECT_EQ(out.backend, std::string(LIVE_SESSION_BACKEND_SIZE, 'b'));
  EXPECT_EQ(out.error, std::string(LIVE_SESSION_ERROR_SIZE, 'e'));
  EXPECT_EQ(out.chunkMode, "chunk8X");
  EXPECT_EQ(out.profileID, "caf\xEF\xBF\xBD");
  EXPECT_EQ(out.errorCode, "") << "an empty array is the empty text";

  // The same struct again with its flags at exactly 1. The coverage of 0.5 was there all along and
  // shows up now that its valid flag is set.
  s.ready_for_activation = 1;
  s.wet_coverage_valid = 1;
  s.is_adapting = 1;
  out = SharedLiveSessionSnapshot::from(s, 0);
  EXPECT_TRUE(out.readyForActivation);
  EXPECT_TRUE(out.isAdapting);
  EXPECT_EQ(out.wetCoverage, 0.5);
}

TEST_F(SessionHandle, SnapshotReadsTheSessionAndThenItsTrigger) {
  auto handle = make();
  // No stop flag is set here, yet the snapshot below reports shouldStop: setting a failure is
  // enough. The trigger is kept apart from the snapshot struct, which is why from() takes it as a
  // second argument.
  fake(*handle).update([](fakelive::SessionFields& f) {
    f.failure = LiveSessionFailurePhaseInference;
    f.failureTrigger = LiveSessionFailureTriggerDeadlineMisses;
    f.errorCode = "inference_failed";
    f.chunkMode = "chunk4X";
  });
  const auto s = handle->snapshot();
  EXPECT_TRUE(s.shouldStop);
  EXPECT_EQ(s.failureTrigger, LiveSessionFailureTriggerDeadlineMisses);
  EXPECT_EQ(s.errorCode, "inference_failed");
  EXPECT_EQ(s.chunkMode, "chunk4X");
  // The mode the session was created with, make()'s default, stays as it was while chunkMode
  // follows the change to chunk4X.
  EXPECT_EQ(s.initialChunkMode, "chunk32X");
  EXPECT_EQ(s.profileID, "medium");
}

TEST_F(SessionHandle, ARestartAtZeroWithinAGenerationIsExactlyOneDiscontinuity) {
  auto handle = make();
  LiveNativeStemOutput& output = *handle->nativeOutput();
  int discontinuities = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
  // What the engine does with a discontinuity: discard and announce one to the session.
  output.setHandlers(
      [&](const LiveNativeStemEvent& e) {
        if (const auto* c = e.asChunk()) chunks.emplace_back(c->generation, c->startFrame);
      },
      [&] {
        ++discontinuities;
        // Discarding starts before the session is told, so blocks that still belong to the old
        // generation cannot reach the chunk handler while the new one is on its way.
        output.discardUntilNextGeneration();
        handle->calls().notifyCaptureDiscontinuity(handle->raw());
      });
  // 64 stereo frames make 128 samples, and each block moves the start frame on by 64.
  const std::vector<float> block(64 * 2, 0.5f);
  auto push = [&] { handle->calls().captureInterleavedAtTimeNs(handle->raw(), block.data(), 64, 1); };
  push();
  push();
  // The first two pushes gave {1, 0} and {1, 64}. The next write starts at frame 0 again without a
  // new generation, which counts as the discontinuity. Of the four pushes that follow, two are
  // recorded, as {2, 0} and {2, 64}; the restarted block never appears as a second {1, 0}.
  fake(*handle).restartNextWriteAtZero();
  for (int i = 0; i < 4; ++i) push();

  EXPECT_EQ(discontinuities, 1);
  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_THAT(chunks, ::testing::ElementsAre(P{1, 0}, P{1, 64}, P{2, 0}, P{2, 64}));
}

}  // namespace
}  // namespace marlo::testing
