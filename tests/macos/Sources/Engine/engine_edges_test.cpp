// Live's edges on the program's engine over the simulated server: a tap the server will not
// destroy, and an arbitration begun for a start that went stale before the arbiter answered.
#include "avfaudio/routing_arbiter.h"
#include "system_engine_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

class EngineEdges : public SystemEngine {
 protected:
  // Runs until Live plays (or fails), on the failure token given.
  void startLive(std::uint64_t failureToken) {
    engine->apply(enabled(), failureToken, nullptr);
    pump();
    for (int i = 0; i < 400 && lastPhase() != LivePhase::live && !taken.back().failureCode; ++i) run(10ms);
    ASSERT_EQ(lastPhase(), LivePhase::live);
  }
  void turnOff() {
    taken.clear();
    engine->apply(DesiredLiveState::disabled(), 0, nullptr);
    run(50ms);  // the capture worker ends at its next poll, in virtual time
  }
  // What the speakers played last, once they had 100 ms more: the source's 0.25 when the system
  // is audible, 0 when the tap mutes it and Live plays nothing.
  float lastHeard() {
    run(100ms);
    const std::vector<float> heard = server_->sinkFrames(speakers);
    return heard.empty() ? -1.0f : heard[heard.size() - server_->sinkChannels(speakers)];
  }
  void expectStillMuted(const std::string& error) {
    ASSERT_FALSE(taken.empty());
    const LiveSnapshot& off = taken.back();
    EXPECT_EQ(off.phase, LivePhase::off);
    EXPECT_EQ(off.failureCode, LiveFailureCode::audioRestoration);
    EXPECT_EQ(off.audioDisposition, LiveAudioDisposition::silent);
    EXPECT_EQ(off.status, "Live is off · normal system audio could not be restored");
    EXPECT_EQ(off.errorMessage, error);
    EXPECT_NE(heldTap(), 0u);
    EXPECT_EQ(lastHeard(), 0.0f);
  }
  std::uint32_t heldTap() { return server_->taps().empty() ? 0 : server_->taps()[0].id; }
  void expectRestored() {
    EXPECT_EQ(taken.back().phase, LivePhase::off);
    EXPECT_FALSE(taken.back().failureCode);
    EXPECT_EQ(taken.back().audioDisposition, LiveAudioDisposition::system);
    EXPECT_TRUE(server_->taps().empty());
    EXPECT_EQ(lastHeard(), 0.25f);
  }
};

TEST_F(EngineEdges, ATapThatCannotBeDestroyedIsAFailureUntilARetryDestroysIt) {
  constexpr ca::OSStatus kStatus = ca::kAudioHardwareUnspecifiedError;
  const std::string error = LiveError::coreAudio("AudioHardwareDestroyProcessTap", kStatus).description();

  // Turned off: the tap stays and mutes; turning off again destroys it.
  startLive(0);
  server_->failNext(simaudio::Call::destroyProcessTap, kStatus);
  turnOff();
  ASSERT_NO_FATAL_FAILURE(expectStillMuted(error));
  turnOff();
  EXPECT_THAT(statuses(), ElementsAre("stopping Restoring normal system audio", "off System audio is unchanged"));
  expectRestored();

  // Kept again: the next start destroys it and mutes with a fresh tap, and its stop restores.
  startLive(1);
  server_->failNext(simaudio::Call::destroyProcessTap, kStatus);
  turnOff();
  ASSERT_NO_FATAL_FAILURE(expectStillMuted(error));
  const std::uint32_t kept = heldTap();
  startLive(2);
  ASSERT_THAT(server_->taps(), SizeIs(1));
  EXPECT_NE(server_->taps()[0].id, kept);
  turnOff();
  expectRestored();

  // Kept at the last stop: the shutdown's stop destroys it.
  startLive(2);
  server_->failNext(simaudio::Call::destroyProcessTap, kStatus);
  turnOff();
  ASSERT_NO_FATAL_FAILURE(expectStillMuted(error));
  taken.clear();
  bool done = false;
  engine->shutdown([&] { done = true; });
  run(50ms);
  EXPECT_TRUE(done);
  EXPECT_THAT(statuses(), ElementsAre("stopping Restoring normal system audio", "off System audio is unchanged"));
  expectRestored();
}

// The arbiter's answer comes only after Live was turned off: nobody wants the arbitration any
// more, and the platform must be told to leave it, so that begins and leaves stay paired.
TEST_F(EngineEdges, AnArbitrationBegunForAStaleStartIsLeftOnTheArbiter) {
  av::AVAudioRoutingArbiter& arbiter = av::AVAudioRoutingArbiter::shared();
  struct OnDriver {
    explicit OnDriver(dispatch::VirtualTimeDriver& d) { av::AVAudioRoutingArbiter::shared().useTimeSource(d); }
    ~OnDriver() {
      av::AVAudioRoutingArbiter::shared().releaseHeldCompletions();
      av::AVAudioRoutingArbiter::shared().resetTimeSource();
    }
  } onDriver(driver);
  arbiter.resetCounts();
  arbiter.holdCompletions();
  engine->apply(enabled(), 0, nullptr);
  pump();
  ASSERT_EQ(arbiter.heldCompletions(), 1u);
  engine->apply(DesiredLiveState::disabled(), 0, nullptr);
  pump();
  EXPECT_EQ(arbiter.releaseHeldCompletions(), 1u);
  run(10ms);
  EXPECT_EQ(arbiter.beginCount(), 1);
  EXPECT_EQ(arbiter.leaveCount(), 1);
  EXPECT_TRUE(server_->taps().empty()) << "the stale start muted nothing";

  // A later start begins afresh, holds the arbitration while it runs and leaves it once at off.
  startLive(0);
  EXPECT_EQ(arbiter.beginCount(), 2);
  EXPECT_EQ(arbiter.leaveCount(), 1);
  turnOff();
  EXPECT_EQ(arbiter.beginCount(), 2);
  EXPECT_EQ(arbiter.leaveCount(), 2);
}

}  // namespace
}  // namespace marlo::testing
