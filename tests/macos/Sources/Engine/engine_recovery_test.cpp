// Route changes, rebuilds, bounded recoveries, continuity incidents, the telemetry context and
// chunk learning, on virtual time over the fake route.
#include "Engine/engine_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Kind = MacSystemAudioRouteChangeKind;

// Drives an engine to live, injects a route change or an output starvation, and reads the outcome
// from the published snapshots, the fake route's call list, the breadcrumbs and the logs. The
// helpers add to the fixture's accumulated lists, so a test that wants the effect of one change
// clears the route calls or remembers an index first. Tests that run several cases rebuild the
// fixture inside their loop, while the reporter and the virtual clock carry on from case to case.
class EngineRecovery : public EngineFixture {
 protected:
  // The ASSERT leaves just this helper when live is not reached; the calling test carries on, so
  // its own checks must still make sense from another phase.
  void toLive(const DesiredLiveState& state = enabledState()) {
    startToReady(state);
    playToLive();
    ASSERT_EQ(lastPhase(), LivePhase::live);
  }
  // Drains the stream first, then collects from the whole of `taken`, so the result covers
  // everything since the last SetUp and not just what is new since the previous call.
  std::vector<LiveContinuityEvent> events() {
    take();
    std::vector<LiveContinuityEvent> out;
    for (const auto& s : taken)
      if (s.continuityEvent) out.push_back(*s.continuityEvent);
    return out;
  }
  // Counts over the reporter's entire history, the launch's breadcrumbs included, because the
  // reporter is not emptied by SetUp. A count of one is therefore meaningful in a test that sets
  // up once.
  std::size_t breadcrumbs(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& b : reporter.breadcrumbs()) n += b.message == message;
    return n;
  }
  // Output starves while the source plays; once the recovery is confirmed the output renders
  // again and the engine returns to live.
  void starveOnce() {
    // Steps of 10 ms for at most 1 s, so the starvation ends close to the moment the recovery is
    // logged and does not go on to cause a second one.
    route->change([](auto& k) { k.outputStarved = true; });
    for (int i = 0; i < 100 && !anyFailure(); ++i) {
      run(10ms);
      if (route->calls().size() && logsHave("recovering-output-drained")) break;
    }
    route->change([](auto& k) { k.outputStarved = false; });
    // The wait above searches all the log lines. An old "recovering-output-drained" line left here
    // would end the next starveOnce after its first step.
    logs->clear();
    if (!anyFailure()) run(2s);
  }
  bool logsHave(const std::string& part) const {
    for (const auto& l : logLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Moves in whole 10 ms steps, so it may pass `t` by less than one step, and does nothing when
  // `t` has already gone by.
  void runUntil(dispatch::Instant t) {
    while (driver.now() < t) run(10ms);
  }
};

// Each row emits one kind of change into a fresh live engine and checks four things: the order of
// the route calls, the first status with its incident reason, whether the session was told of a
// discontinuity, and the return to live.
TEST_F(EngineRecovery, EachKindOfChangeGetsItsReaction) {
  struct Case {
    Kind kind;
    std::string firstStatus;  // of the first snapshot after the change
    std::optional<LiveContinuityReason> reason;
    // Compared as a whole list, so an additional call of one of the filtered names fails the case
    // just as a missing one does.
    std::vector<std::string> routeCalls;  // the route calls of interest, in order
  };
  const std::string rebuild = "Audio is silent · reconnecting the output";
  const std::string resync = "Separated audio paused · buffering fresh synchronized audio";
  const Case cases[] = {
      {Kind::defaultOutput, rebuild, LiveContinuityReason::audioRouteChanged, {"stopPlayback", "rebuildPlayback 73"}},
      {Kind::deviceAlive, rebuild, LiveContinuityReason::audioRouteChanged, {"stopPlayback", "rebuildPlayback 73"}},
      {Kind::nominalSampleRate, rebuild, LiveContinuityReason::audioRouteChanged, {"stopPlayback", "rebuildPlayback 73"}},
      {Kind::bufferFrameSize, rebuild, LiveContinuityReason::audioRouteChanged, {"stopPlayback", "rebuildPlayback 73"}},
      {Kind::streamConfiguration, rebuild, LiveContinuityReason::audioRouteChanged, {"stopPlayback", "rebuildPlayback 73"}},
      {Kind::engineConfiguration, rebuild, LiveContinuityReason::audioRouteChanged, {"stopPlayback", "rebuildPlayback 73"}},
      {Kind::captureConfiguration, rebuild, LiveContinuityReason::captureDiscontinuity,
       {"stopPlayback", "discardPlayback", "stopCapture", "startCapture", "rebuildPlayback 73"}},
      {Kind::nativeOutputDiscontinuity, resync, LiveContinuityReason::captureDiscontinuity, {"stopPlayback"}},
      {Kind::nativeOutputGenerationReset, resync, LiveContinuityReason::outputGenerationReset, {"stopPlayback"}},
      {Kind::pitchProcessingFailure, "Turning Live off · restoring normal system audio", std::nullopt, {"stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.kind)));
    // The framework has already run SetUp, so each case first tears that engine down and then
    // builds its own. The last SetUp is paired with the framework's TearDown.
    EngineFixture::TearDown();
    EngineFixture::SetUp();
    toLive();
    route->clearCalls();
    // Index of the first snapshot the change will publish; toLive has already drained the stream,
    // so nothing older can land behind it.
    const std::size_t before = taken.size();
    // The check below uses the difference, so notifications made while starting up do not count
    // against the case.
    const auto discontinuitiesBefore = fakelive::FakeLiveCore::shared().calls(fakelive::Call::notifyCaptureDiscontinuity);
    ASSERT_TRUE(route->emit({c.kind, 9, std::nullopt}));
    pump();
    take();
    ASSERT_GT(taken.size(), before);
    // A name must match the entire call or be followed by a space. That keeps "stop" from matching
    // "stopPlayback", while "rebuildPlayback" still matches "rebuildPlayback 73".
    std::vector<std::string> interesting;
    for (const auto& call : route->calls())
      for (const auto& name : {"stopPlayback", "discardPlayback", "stopCapture", "startCapture", "rebuildPlayback", "stop"})
        if (call == name || call.rfind(std::string(name) + " ", 0) == 0) interesting.push_back(call);
    EXPECT_EQ(interesting, c.routeCalls);
    // When an incident opens, its event snapshot comes first and the status to check is in the one
    // after it. The pointer refers into `taken`, so it must not be used once another take() may
    // have grown the vector.
    const LiveSnapshot* first = &taken[before];
    if (first->continuityEvent) {
      ASSERT_TRUE(c.reason);
      EXPECT_EQ(first->continuityEvent->reason, *c.reason);
      first = &taken[before + 1];
    } else {
      EXPECT_FALSE(c.reason);
    }
    EXPECT_EQ(first->status, c.firstStatus);
    // This kind ends in a failure with Live off, so the checks of the rebuild and of the return to
    // live do not apply.
    if (c.kind == Kind::pitchProcessingFailure) {
      EXPECT_EQ(taken.back().errorMessage, "Pitch processing failed");
      EXPECT_EQ(reporter.messages().back().context.at("operation"), "pitch-shift");
      continue;
    }
    // A generation reset shows the same status as a native discontinuity but does not notify the
    // session: the expected count is 1 for the two kinds named here and 0 for the rest.
    const bool discards = c.kind == Kind::nativeOutputDiscontinuity || c.kind == Kind::captureConfiguration;
    EXPECT_EQ(fakelive::FakeLiveCore::shared().calls(fakelive::Call::notifyCaptureDiscontinuity) - discontinuitiesBefore,
              discards ? 1u : 0u);
    if (first->status == rebuild) {
      const auto crumbs = reporter.breadcrumbs();
      // The reporter outlives the cases: the newest one is this case's.
      const auto scheduled = std::find_if(crumbs.rbegin(), crumbs.rend(),
                                          [](const auto& b) { return b.message == "Audio route rebuild scheduled"; });
      ASSERT_NE(scheduled, crumbs.rend());
      EXPECT_EQ(scheduled->data.at("route_reason"), "core-audio-reported-" + LiveTelemetrySanitizer::dimension(std::string(rawValue(c.kind))));
      // The pump after the change has already carried the rebuild to its end, so the newest
      // snapshot is past "reconnecting the output".
      EXPECT_EQ(taken.back().status, "Audio is silent · buffering for the current output");
    }
    // Either way the engine comes back to live, and the recovery closes the incident.
    run(1500ms);
    EXPECT_EQ(lastPhase(), LivePhase::live);
    const auto all = events();
    // One event opens the incident and one closes it. The shared incidentID shows that the second
    // belongs to the first and is not an incident of its own.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].kind, LiveContinuityEventKind::recovered);
    EXPECT_EQ(all[1].incidentID, all[0].incidentID);
  }
}

TEST_F(EngineRecovery, TwoQuickChangesGiveOneRebuildOneIncidentAndOneBreadcrumb) {
  toLive();
  route->clearCalls();
  // The first rebuild waits for the arbiter, so the second change surely finds it pending (the
  // actor runs on its own thread and could otherwise finish it in between).
  route->setArbitrationActive(false);
  route->change([](auto& k) { k.holdArbitration = true; });
  route->emit({Kind::defaultOutput, 1, std::nullopt});
  pump();
  // This change brings its own reason text, yet it joins the pending rebuild and does not schedule
  // another.
  route->emit({Kind::nominalSampleRate, 73, std::string("Rate moved to 44.1 kHz")});
  pump();
  // Fails at once if no arbitration was held, which would mean that the two changes had not met in
  // a pending rebuild.
  ASSERT_TRUE(route->completeArbitration());
  run(2s);
  std::size_t rebuilds = 0;
  for (const auto& call : route->calls()) rebuilds += call.rfind("rebuildPlayback", 0) == 0;
  EXPECT_EQ(rebuilds, 1u);
  EXPECT_EQ(breadcrumbs("Audio route rebuild scheduled"), 1u);
  const auto all = events();
  // Two events are one incident: the interruption and its recovery. A second incident would make
  // four.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].reason, LiveContinuityReason::audioRouteChanged);
  EXPECT_EQ(lastPhase(), LivePhase::live);
}

TEST_F(EngineRecovery, AGenerationChangeDuringTheDeviceWaitEndsTheRebuildQuietly) {
  toLive();
  // Arbitration was left behind the engine's back: the rebuild must begin it again and wait.
  route->setArbitrationActive(false);
  route->change([](auto& k) { k.holdArbitration = true; });
  route->emit({Kind::defaultOutput, 1, std::nullopt});
  pump();
  // Proves that the rebuild is stopped in its wait; without this the model change below could
  // arrive after the rebuild had ended and the test would check nothing.
  ASSERT_EQ(route->heldArbitrations(), 1u);
  apply(enabledState("karaoke"));  // a new start waits for the same completion
  // Cleared after the new start was applied, so the list holds just what follows from the
  // completion.
  route->clearCalls();
  route->completeArbitration();
  run(10ms);
  EXPECT_FALSE(anyFailure());
  EXPECT_THAT(route->calls(), Contains("markArbitration"));
  std::size_t rebuilds = 0;
  for (const auto& call : route->calls()) rebuilds += call.rfind("rebuildPlayback", 0) == 0;
  EXPECT_EQ(rebuilds, 1u) << "only the new start builds playback";
  // This is the status a finished rebuild publishes, as the first test in this file shows. Its
  // absence means that the superseded rebuild stopped before that point.
  EXPECT_EQ(count([](const LiveSnapshot& s) { return s.status == "Audio is silent · buffering for the current output"; }),
            0u);
  EXPECT_EQ(taken.back().modelID, "karaoke");
  EXPECT_EQ(taken.back().phase, LivePhase::ready);
  // Adds up finishCount instead of counting transactions, so both a transaction left open and one
  // finished twice would show.
  int rebuildFinishes = 0;
  for (const auto& t : reporter.transactions())
    if (t.name == "Rebuild system audio route") rebuildFinishes += t.finishCount;
  EXPECT_EQ(rebuildFinishes, 1) << "the quiet end still finishes its transaction";
}

TEST_F(EngineRecovery, ThreeStarvationRecoveriesFitInThirtySecondsAndTheFourthFails) {
  struct Case {
    dispatch::Duration fourthAt;
    bool fails;
  };
  // With recoveries at 0, 10 and 20 s, one at 25 s is the fourth within 30 s and fails. At 31 s
  // the one at 0 s has left the window, so 10, 20 and 31 s make three and the engine returns to
  // live.
  for (const Case c : {Case{25s, true}, Case{31s, false}}) {
    SCOPED_TRACE(c.fourthAt.count());
    EngineFixture::TearDown();
    EngineFixture::SetUp();
    toLive();
    // The times are relative to this moment because the driver's clock is not reset between the
    // cases.
    const dispatch::Instant base = driver.now();
    for (const auto at : {0s, 10s, 20s}) {
      runUntil(base + at);
      // Takes at most about 3 s: up to 1 s of waiting and then 2 s of recovery. Started at 20 s it
      // ends by 23 s, so the fourth can still begin on time at 25 s.
      starveOnce();
      ASSERT_FALSE(anyFailure());
      ASSERT_EQ(lastPhase(), LivePhase::live);
    }
    runUntil(base + c.fourthAt);
    starveOnce();
    EXPECT_EQ(anyFailure(), c.fails);
    if (c.fails) {
      EXPECT_EQ(taken.back().failureCode, LiveFailureCode::audioRoute);
      EXPECT_EQ(taken.back().errorMessage, "Live could not restore separated audio after repeated output underruns");
      EXPECT_EQ(reporter.messages().back().context.at("operation"), "output-underrun");
    } else {
      EXPECT_EQ(lastPhase(), LivePhase::live);
    }
  }
}

TEST_F(EngineRecovery, AResetThenARouteChangeBeforeRecoveryIsOneIncident) {
  toLive();
  route->emit({Kind::nativeOutputGenerationReset, 0, std::string("Native stem generation reset during playback")});
  pump();
  // Read after a pump that advances by 0 ms, so it is still the instant at which the interruption
  // happened.
  const auto interruptedAt = driver.manualClock().hostNowNs();
  route->emit({Kind::defaultOutput, 1, std::nullopt});
  // 200 steps of 10 ms make 2 s, long enough for the output to return to live.
  for (int step = 0; step < 200; ++step) {
    run(10ms);
    take();  // stamps each snapshot with the time it was published
  }
  ASSERT_EQ(lastPhase(), LivePhase::live);
  const auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, LiveContinuityEventKind::interrupted);
  EXPECT_EQ(all[0].reason, LiveContinuityReason::outputGenerationReset);
  EXPECT_EQ(all[1].kind, LiveContinuityEventKind::recovered);
  // The incident keeps the reason it was opened with; the route change that came later does not
  // replace it.
  EXPECT_EQ(all[1].reason, LiveContinuityReason::outputGenerationReset);
  // Recovered at the tick that found the output rendering again.
  const auto recoveredIndex = std::find_if(taken.begin(), taken.end(), [](const LiveSnapshot& s) {
    return s.continuityEvent && s.continuityEvent->kind == LiveContinuityEventKind::recovered;
  }) - taken.begin();
  // take() extends `taken` and `stamps` by the same number of entries, so an index into one is
  // valid for the other.
  const auto recoveredHostNs = static_cast<std::uint64_t>(stamps[recoveredIndex].count());
  // Integer division drops the part below a millisecond: a gap of 1,510,900,000 ns would be
  // expected as 1510.
  EXPECT_EQ(all[1].durationMilliseconds, static_cast<std::int64_t>((recoveredHostNs - interruptedAt) / 1'000'000));
  EXPECT_EQ(breadcrumbs("Separated playback interrupted"), 1u);
  EXPECT_EQ(breadcrumbs("Separated playback recovered"), 1u);
}

// At "ready" no separated audio has played yet, so a rebuild interrupts nothing that was heard.
// The events must still be empty after going live, which rules out a recovery without an
// interruption.
TEST_F(EngineRecovery, ARouteChangeBeforeAnyAudioOpensNoIncident) {
  startToReady();
  route->emit({Kind::defaultOutput, 1, std::nullopt});
  run(1s);
  playToLive();
  ASSERT_EQ(lastPhase(), LivePhase::live);
  EXPECT_TRUE(events().empty());
}

TEST_F(EngineRecovery, TheTelemetryContextRefreshesOnPhaseChangesAndEveryFiveSeconds) {
  toLive();
  const auto refreshes = [&] {
    std::size_t n = 0;
    for (const auto& c : reporter.calls()) n += c == "setContext";
    return n;
  };
  // Going live was itself a phase change that refreshed the context, so the five seconds count
  // from about here.
  const std::size_t atLive = refreshes();
  run(4s);  // eight live snapshots
  EXPECT_EQ(refreshes(), atLive);
  // Completes five seconds within one phase, which gives exactly one refresh although ten
  // snapshots were published.
  run(1s);
  EXPECT_EQ(refreshes(), atLive + 1);
  apply(DesiredLiveState::disabled());
  // One refresh came from the elapsed time and two from the phase changes of the stop, hence three
  // more than at live.
  EXPECT_EQ(refreshes(), atLive + 3) << "stopping, then off";
  EXPECT_EQ(reporter.tags().at("live_phase"), "off");
}

TEST_F(EngineRecovery, TheKeyShiftTurningOnRebuildsTheRouteWithoutAnIncident) {
  // The default SetUp leaves the pitch shift provider null, so the fixture is rebuilt with one
  // that reports itself available.
  EngineFixture::TearDown();
  EngineFixture::SetUp({.pitchShiftAvailable = true});
  toLive(enabledState("medium", 0));
  route->clearCalls();
  apply(enabledState("medium", 9));
  run(10ms);
  // The request for 9 semitones reaches the route as 6, and the snapshot checked below reports the
  // same limited value.
  EXPECT_EQ(route->mix().pitchShiftSemitones, 6) << "clamped";
  EXPECT_THAT(route->calls(), Contains("rebuildPlayback 73"));
  take();
  std::vector<std::string> after;
  // Walks back from the newest snapshot to the last live one and inserts at the front, which
  // leaves the snapshots since live in the order of publication.
  for (auto it = taken.rbegin(); it != taken.rend() && it->phase != LivePhase::live; ++it)
    after.insert(after.begin(), std::string(rawValue(it->phase)) + " " + it->status);
  EXPECT_THAT(after, ElementsAre("buffering Audio is silent · applying key shift",
                                 "buffering Audio is silent · reconnecting the output",
                                 "buffering Audio is silent · buffering for the current output"));
  EXPECT_EQ(taken.back().pitchShiftSemitones, 6);
  // Playback was live and went silent, as in a route change, but a rebuild that the desired state
  // asked for opens no incident.
  EXPECT_TRUE(events().empty());
  EXPECT_THAT(logLines(), Contains("Audio output rebuilt while system audio remained muted reason=Key shift path changed"));
}

// A mode is remembered in just one of the rows: automatic selection that settled in chunk16X. The
// larger modes leave nothing learned, and neither does a manual selection, whatever mode its
// session ended in.
TEST_F(EngineRecovery, AnAutomaticSessionLearnsTheModeItSettledIn) {
  struct Case {
    LiveChunkSelection selection;
    std::string settled;
    std::optional<LiveChunkMode> learned;
    std::string selectionText;
  };
  const Case cases[] = {
      {LiveChunkSelection::automatic(), "chunk16X", LiveChunkMode::chunk16X, "automatic"},
      {LiveChunkSelection::automatic(), "chunk32X", std::nullopt, "automatic"},
      {LiveChunkSelection::automatic(), "chunk64X", std::nullopt, "automatic"},
      {LiveChunkSelection::manual(LiveChunkMode::chunk8X), "chunk2X", std::nullopt, "manual:chunk8X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settled + " " + c.selectionText);
    EngineFixture::TearDown();
    // New defaults for each case, or the chunk16X learned in the first would still be found by the
    // others. They and the selection must be in place before SetUp, which hands `preferences` to
    // the new engine.
    defaults = foundation::UserDefaults::inMemory();
    preferences = std::make_shared<LiveChunkPreferencesRepository>(*defaults);
    preferences->setSelection(c.selection);
    EngineFixture::SetUp();
    startToReady();
    // Changed before any audio plays, so the engine already sees the settled mode when it becomes
    // live and records it.
    session().update([&](auto& f) { f.chunkMode = c.settled; });
    playToLive();
    ASSERT_EQ(lastPhase(), LivePhase::live);
    const LiveModelProfile& medium = LiveModelProfile::medium();
    // The lookup key uses the capture rate of 44,100, not the 48,000 of the output that the
    // breadcrumb below reports.
    EXPECT_EQ(preferences->resolve({medium.id, medium.generation, 44'100}).learnedMode, c.learned);
    const auto crumbs = reporter.breadcrumbs();
    ASSERT_EQ(crumbs.back().message, "Live route is stable");
    EXPECT_EQ(crumbs.back().data.at("chunk_selection"), c.selectionText);
    EXPECT_EQ(crumbs.back().data.at("current_chunk_mode"), c.settled);
    EXPECT_EQ(crumbs.back().data.at("output_mode"), "follow-system");
    EXPECT_EQ(crumbs.back().data.at("sample_rate"), "48000");
  }
}

}  // namespace
}  // namespace marlo::testing
