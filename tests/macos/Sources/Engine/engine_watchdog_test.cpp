// The tick's watchdogs on virtual time: a stuck inference call, a stalled render heartbeat, a
// core stop request, starved output and missing output, and resets across silence.
#include <cmath>
#include <limits>

#include "Engine/engine_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds to the fixture a shortcut to the live phase and a substring search over the log. The tests
// change the fakes by hand, and time moves on only when run() is called, so a changed value is
// acted on no earlier than the next run().
class EngineWatchdog : public EngineFixture {
 protected:
  // The ASSERT in here ends only this helper, not the calling test: if live is not reached, the
  // test still goes on with its own steps and may report follow-up failures.
  void toLive() {
    startToReady();
    playToLive();
    ASSERT_EQ(lastPhase(), LivePhase::live);
  }
  bool logged(const std::string& part) const {
    for (const auto& line : logLines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  // Runs in 10 ms steps until a log line holds `part`; false after `limit`.
  bool runUntilLogged(const std::string& part, dispatch::Duration limit = 2s) {
    // The log is searched before each step, so a line that is already there returns true without
    // any time passing. A test waiting for a second occurrence has to clear the log first. On a
    // match, at most one 10 ms step has passed since the line was written.
    for (dispatch::Duration t{}; t < limit; t += 10ms) {
      if (logged(part)) return true;
      run(10ms);
    }
    return logged(part);
  }
};

// The limit is inclusive: 29,999.9 ms survives a whole second of ticks, 30,000.0 ms fails. The
// elapsed time is what the fake reports and does not grow with run(), which is why the first value
// can be held just below the limit.
TEST_F(EngineWatchdog, AnInferenceCallRunningThirtySecondsFailsTheSession) {
  toLive();
  session().update([](auto& f) {
    f.inferenceActive = true;
    f.inferenceElapsedMs = 29'999.9;
  });
  run(1s);
  EXPECT_FALSE(anyFailure());
  session().update([](auto& f) { f.inferenceElapsedMs = 30'000.0; });
  run(500ms);
  ASSERT_TRUE(anyFailure());
  EXPECT_EQ(taken.back().failureCode, LiveFailureCode::inference);
  EXPECT_EQ(taken.back().errorMessage, "An Sonarvelle inference operation stopped responding");
  EXPECT_EQ(reporter.messages().back().context.at("operation"), "inference-watchdog");
}

TEST_F(EngineWatchdog, AStalledHeartbeatRebuildsTheRouteButOnlyWhileThePlayerRuns) {
  // Ready without source audio: the player never started, so an old render is no stall.
  startToReady();
  // Drops the calls made during the start, so the check below covers only the 3 s that follow.
  route->clearCalls();
  run(3s);
  EXPECT_THAT(route->calls(), Not(Contains("stopMonitoring")));
  EXPECT_EQ(lastPhase(), LivePhase::ready);

  playToLive();
  // The same 3 s without rendering that were harmless in ready now count as a stall, because
  // playToLive() has started the player.
  route->change([](auto& k) { k.rendering = false; });
  run(3s);
  const auto reconnecting = timeOf("Audio is silent · reconnecting the output");
  ASSERT_TRUE(reconnecting);
  EXPECT_TRUE(logged("operation=watch-route state=stalled modelID=medium deviceID=73 renderStalled=true "
                     "errorType=RouteHeartbeatTimeout message=Native audio output lost continuity"));
  // The interruption is looked up in the whole history, since later snapshots of the reconnect may
  // follow it.
  const auto interrupted = std::find_if(taken.begin(), taken.end(), [](const LiveSnapshot& s) {
    return s.continuityEvent && s.continuityEvent->kind == LiveContinuityEventKind::interrupted;
  });
  ASSERT_NE(interrupted, taken.end());
  EXPECT_EQ(interrupted->continuityEvent->reason, LiveContinuityReason::renderHeartbeatStalled);
}

TEST_F(EngineWatchdog, ACoreStopRequestFailsWithItsCodeAndTrigger) {
  toLive();
  session().update([](auto& f) {
    // The failure carries no trigger; it must surface as unknown both in the continuity event and
    // in the reported context, not be dropped.
    f.failure = LiveSessionFailurePhasePerformanceIncompatible;
    f.failureTrigger = LiveSessionFailureTriggerNone;
    f.errorCode = "performance_incompatible";
    f.error = "Inference could not keep up";
  });
  run(500ms);
  ASSERT_TRUE(anyFailure());
  EXPECT_EQ(taken.back().failureCode, LiveFailureCode::performanceIncompatible);
  EXPECT_EQ(taken.back().errorMessage, "Inference could not keep up");
  const auto capacity = std::find_if(taken.begin(), taken.end(), [](const LiveSnapshot& s) {
    return s.continuityEvent && s.continuityEvent->kind == LiveContinuityEventKind::realtimeCapacityFailed;
  });
  ASSERT_NE(capacity, taken.end());
  EXPECT_EQ(capacity->continuityEvent->failureTrigger, LiveRealtimeCapacityFailureTrigger::unknown);
  EXPECT_EQ(reporter.messages().back().context.at("failure_trigger"), "unknown");
  EXPECT_TRUE(logged("operation=monitor-reliability state=failed modelID=medium errorCode=performance_incompatible"));
}

TEST_F(EngineWatchdog, StarvedOutputWithSilentSourceIsSilenceNotAFault) {
  toLive();
  route->clearCalls();
  // Both flags change before any time passes, so no tick sees starvation while the source still
  // plays, which would open a confirmation instead.
  route->change([](auto& k) {
    k.outputStarved = true;
    k.sourcePlaying = false;
  });
  run(500ms);
  EXPECT_EQ(lastPhase(), LivePhase::ready);
  EXPECT_EQ(taken.back().status, "Ready for audio");
  EXPECT_THAT(route->calls(), Contains("stopPlayback"));
  EXPECT_FALSE(logged("confirming-output-drained"));
}

TEST_F(EngineWatchdog, StarvationThatClearsWithinTheConfirmationWindowSchedulesNothing) {
  toLive();
  route->change([](auto& k) { k.outputStarved = true; });
  ASSERT_TRUE(runUntilLogged("operation=watch-route state=confirming-output-drained modelID=medium deviceID=73 "
                             "sourceActive=true message=Confirming separated output starvation"));
  // Taken once the confirmation is open, so the comparison at the end covers both the wait and the
  // recovery.
  const std::size_t before = taken.size();
  // Stays inside the 100 ms confirmation: up to 10 ms from the search plus these 50 ms. The next
  // 100 ms then carry the test past its end with the output restored.
  run(50ms);
  route->change([](auto& k) { k.outputStarved = false; });
  run(100ms);
  EXPECT_TRUE(logged("operation=watch-route state=output-restored"));
  EXPECT_FALSE(logged("recovering-output-drained"));
  EXPECT_EQ(taken.size(), before) << "a starved live tick publishes nothing";
}

TEST_F(EngineWatchdog, StarvationConfirmedTooEarlyByTheHostClockIsReopenedByTheNextTick) {
  toLive();
  route->change([](auto& k) { k.outputStarved = true; });
  ASSERT_TRUE(runUntilLogged("confirming-output-drained"));
  // The host clock falls 60 ms behind the monotonic one: the confirmation sees 40 ms.
  driver.manualClock().setHostNs(driver.manualClock().hostNowNs() - 60'000'000);
  run(100ms);
  EXPECT_FALSE(logged("recovering-output-drained"));
  // Without this the search below would match the first confirmation's line at once and prove
  // nothing about a second one.
  logs->clear();
  ASSERT_TRUE(runUntilLogged("confirming-output-drained", 600ms));
  // The host clock now advances along with the monotonic one, so the second confirmation sees its
  // full span and goes on to recovery.
  ASSERT_TRUE(runUntilLogged("operation=watch-route state=recovering-output-drained", 200ms));
  EXPECT_TRUE(timeOf("Audio is silent · reconnecting the output"));
}

TEST_F(EngineWatchdog, SilenceResetsPlaybackOnlyOnceNothingIsScheduled) {
  toLive();
  route->change([](auto& k) {
    k.sourcePlaying = false;
    k.scheduledFrames = 4096;
  });
  route->clearCalls();
  run(1s);
  EXPECT_THAT(route->calls(), Not(Contains("stopPlayback")));
  route->change([](auto& k) { k.scheduledFrames = 0; });
  run(500ms);
  EXPECT_THAT(route->calls(), Contains("stopPlayback"));
  const auto discontinuities = fakelive::FakeLiveCore::shared().calls(fakelive::Call::notifyCaptureDiscontinuity);
  EXPECT_GE(discontinuities, 1u);
  run(500ms);
  EXPECT_EQ(lastPhase(), LivePhase::ready);

  // Stopped player with frames still retained: reset at the next silent tick.
  route->clearCalls();
  // Nothing is scheduled any more, yet leftover retained frames alone are enough to call for
  // another reset.
  route->change([](auto& k) { k.retainedFrames = 100; });
  run(500ms);
  EXPECT_THAT(route->calls(), Contains("stopPlayback"));
}

// Missing output: source audio plays, the player never starts. The first rebuild comes at the
// first tick past the timeout; after it, 3 s more of missing output fail.
TEST_F(EngineWatchdog, MissingOutputRebuildsOnceAfterItsTimeoutThenFails) {
  struct Case {
    double processingMs;
    dispatch::Duration firstRebuildAfter;  // from the first buffering tick
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The wait grows with the processing latency between two bounds: 500 ms and an unusable NaN both
  // give 3.5 s, 4,000 ms gives 6.5 s, and 60,000 ms gives 32.5 s rather than over a minute.
  const Case cases[] = {{500, 3500ms}, {4000, 6500ms}, {60000, 32500ms}, {nan, 3500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processingMs);
    // Each row needs a fresh engine and history. Tearing down first keeps the calls paired with
    // the SetUp and TearDown that the framework runs around the test.
    EngineFixture::TearDown();
    EngineFixture::SetUp();
    // Zero device latencies leave the processing latency as the one input that differs between
    // rows.
    route->change([](auto& k) {
      k.device.deviceLatencyFrames = 0;
      k.device.safetyOffsetFrames = 0;
      k.device.bufferFrames = 0;
      k.activationStarts = false;
    });
    startToReady();
    session().setSnapshotEditor([ms = c.processingMs](LiveSessionSnapshot& s) { s.processing_latency_ms = ms; });
    sourcePlays();
    // The extra second covers the delay before the first buffering tick, yet ends before the
    // failure that would follow the rebuild.
    run(c.firstRebuildAfter + 1s);
    const auto buffering = timeOf("Audio is silent · buffering separated audio");
    const auto rebuilt = timeOf("Audio is silent · reconnecting the output");
    ASSERT_TRUE(buffering && rebuilt);
    EXPECT_EQ(*rebuilt - *buffering, c.firstRebuildAfter);
    EXPECT_EQ(count([](const LiveSnapshot& s) {
                return s.continuityEvent && s.continuityEvent->reason == LiveContinuityReason::missingSeparatedOutput;
              }),
              1u);
    EXPECT_FALSE(anyFailure());
    if (c.processingMs != 500) continue;

    // The one rebuild of this episode is used: the next 3 s of missing output fail.
    const auto restarted = timeOf("Audio is silent · buffering for the current output");
    ASSERT_TRUE(restarted);
    run(4s);
    ASSERT_TRUE(anyFailure());
    EXPECT_EQ(taken.back().failureCode, LiveFailureCode::audioRoute);
    EXPECT_EQ(taken.back().errorMessage, "Music was detected but separated output could not be restored");
    // With the restart at 0, the first tick comes at 500 ms. At 3,500 ms exactly 3 s have passed,
    // which is not yet more than 3 s, so the failure falls on the tick at 4,000 ms.
    EXPECT_EQ(stamps.back() - *restarted, 4000ms) << "first tick 0.5 s after the rebuild, then more than 3 s";
    EXPECT_EQ(reporter.messages().back().context.at("operation"), "source-output-watchdog");
  }
}

TEST_F(EngineWatchdog, ReenteringLiveAfterARebuildFinishesTheStartTransactionOnlyOnce) {
  toLive();
  ASSERT_TRUE(route->emit({MacSystemAudioRouteChangeKind::defaultOutput, 1, std::nullopt}));
  run(2s);
  EXPECT_EQ(lastPhase(), LivePhase::live);
  std::size_t stable = 0;
  for (const auto& b : reporter.breadcrumbs()) stable += b.message == "Live route is stable";
  EXPECT_EQ(stable, 2u);
  // Finishes are summed rather than transactions counted, so finishing the same start again on the
  // second entry into live would show up as 2.
  int startFinishes = 0, rebuildFinishes = 0;
  for (const auto& t : reporter.transactions()) {
    if (t.name == "Start Live Separation") startFinishes += t.finishCount;
    if (t.name == "Rebuild system audio route") rebuildFinishes += t.finishCount;
  }
  EXPECT_EQ(startFinishes, 1);
  EXPECT_EQ(rebuildFinishes, 1);
}

}  // namespace
}  // namespace marlo::testing
