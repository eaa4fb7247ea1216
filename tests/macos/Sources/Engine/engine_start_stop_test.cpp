// Starting, stopping, failing and shutting down, on virtual time over the fake route.
#include "Engine/engine_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Step = fakes::FakeEngineRoute::Step;

// The route calls a test cares about, in order.
std::vector<std::string> only(const std::vector<std::string>& calls, std::initializer_list<std::string> names) {
  // Matches by prefix, so "setMix" finds "setMix 0" and "stop" also finds "stopPlayback" and
  // "stopCapture". A call is added once for each name it begins with, so names that are prefixes
  // of one another would list it twice.
  std::vector<std::string> out;
  for (const auto& c : calls)
    for (const auto& n : names)
      if (c.rfind(n, 0) == 0) out.push_back(c);
  return out;
}

// Uses the fixture unchanged: creations and releases wait in the deferred runner. Tests that need
// to act while one is waiting call the engine and driver.advance(0ms) directly, because the
// fixture's apply() pumps until the runner is empty.
class EngineStart : public EngineFixture {};

// The reference run from off to live. It checks the same start from several sides: the snapshots,
// the session's configuration, the order of the route calls, the breadcrumbs, the single
// transaction and the log.
TEST_F(EngineStart, AStartWalksTheCheckingStatusesThenReadyBufferingAndLive) {
  startToReady();
  playToLive();
  std::cout << "published:\n";
  for (const auto& s : taken) std::cout << "  " << describe(s) << "\n";

  // The first entry is the initial off snapshot that SetUp took, so the indices into `taken` below
  // count from there.
  EXPECT_THAT(statuses(taken), ElementsAre("off System audio is unchanged",
                                           "checking Checking Live reliability",
                                           "checking Checking Live reliability · system audio is muted",
                                           "checking Starting the audio route",
                                           "checking Verifying the Apple audio output",
                                           "ready Ready for audio",
                                           "buffering Audio is silent · buffering separated audio",
                                           "live Live separation is active"));
  // Silence begins with the third snapshot, once the mute is held, and lasts until separated audio
  // is active. The system's own sound is not reported again in between.
  std::vector<LiveAudioDisposition> dispositions;
  for (const auto& s : taken) dispositions.push_back(s.audioDisposition);
  using D = LiveAudioDisposition;
  EXPECT_THAT(dispositions, ElementsAre(D::system, D::system, D::silent, D::silent, D::silent, D::silent, D::silent,
                                        D::separated));
  // The window size is reported in a single snapshot, the one that starts the route; before and
  // after it the field is 0.
  for (const auto& s : taken)
    EXPECT_EQ(s.inferenceWindowFrames != 0, s.status == "Starting the audio route") << s.status;
  EXPECT_EQ(taken.back().backend, "Fake CPU");
  EXPECT_EQ(taken.back().chunkMode, "chunk32X");
  EXPECT_EQ(taken[6].underrunReason, "Audio is silent · buffering separated audio");

  // 512 frames at 48 kHz: 471 capture frames per render cycle.
  const auto configs = fakelive::FakeLiveCore::shared().receivedConfigs();
  ASSERT_EQ(configs.size(), 1u);
  // 512 frames × 44,100 / 48,000 gives 470.4, and the engine rounds up to 471 so that a render
  // cycle is covered in full.
  EXPECT_EQ(configs[0].renderQuantumFrames, 471u);
  EXPECT_EQ(configs[0].sampleRate, 44'100u);
  EXPECT_EQ(configs[0].initialChunkMode, "chunk32X");

  // The order matters: arbitration is settled before the mute, and the mute is held before capture
  // and playback start, so the original sound and the separated one do not overlap.
  EXPECT_THAT(only(route->calls(), {"beginArbitration", "markArbitration", "acquireMute", "setMix", "startMonitoring",
                                    "startCapture", "rebuildPlayback", "activate"}),
              ElementsAre("beginArbitration", "markArbitration", "acquireMute", "setMix 0", "startMonitoring 73",
                          "startCapture", "rebuildPlayback 73", "activate"));
  EXPECT_THAT(breadcrumbMessages(),
              ElementsAre("Preparing Live Separation", "Live is ready for source audio", "Live route is stable"));
  const auto transactions = reporter.transactions();
  // A single transaction spans the whole start, and the finish count of 1 shows that it was
  // neither left open nor ended twice.
  ASSERT_EQ(transactions.size(), 1u);
  EXPECT_EQ(transactions[0].name, "Start Live Separation");
  EXPECT_EQ(transactions[0].operation, "live.start");
  EXPECT_EQ(transactions[0].finishCount, 1);
  EXPECT_THAT(logLines(), Contains(HasSubstr("Preroll started: model=medium backend=Fake CPU")));
}

// SetUp has already taken the initial snapshot, so the one seen here was published in answer to
// the apply.
TEST_F(EngineStart, OffWhileIdlePublishesOnlyTheOffSnapshot) {
  apply(DesiredLiveState::disabled());
  EXPECT_THAT(statuses(take()), ElementsAre("off System audio is unchanged"));
}

TEST_F(EngineStart, OffDuringCreationRestoresAudioAndReleasesTheLateSessionOffTheActor) {
  // Calls the engine directly: the fixture's apply() would pump and run the creation that has to
  // stay queued.
  engine->apply(enabledState(), 0, nullptr);
  driver.advance(0ms);  // prepared and muted; the creation waits in the runner
  engine->apply(DesiredLiveState::disabled(), 0, nullptr);
  driver.advance(0ms);
  const auto stop = take();
  // Two checking snapshots came from the start, so the stop's own two are at indices 2 and 3.
  ASSERT_EQ(stop.size(), 4u);
  EXPECT_EQ(stop[2].phase, LivePhase::stopping);
  EXPECT_EQ(stop[2].status, "Restoring normal system audio");
  // No session had been installed yet, so there is no backend to name, although the mute was
  // already held and the sound is still silent.
  EXPECT_EQ(stop[2].backend, std::nullopt);
  EXPECT_EQ(stop[2].audioDisposition, LiveAudioDisposition::silent);
  EXPECT_EQ(stop[3].phase, LivePhase::off);
  EXPECT_EQ(stop[3].status, kLiveOffStatus);
  EXPECT_EQ(stop[3].audioDisposition, LiveAudioDisposition::system);

  // The creation finishes late: its session is handed to the runner, not destroyed on the actor.
  ASSERT_TRUE(deferred->runNext());
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 1u);
  // Gives the actor its step to receive the late session and queue the release; the session itself
  // is still alive after it.
  driver.advance(0ms);
  const auto pending = deferred->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].name, "live-session-release");
  EXPECT_EQ(pending[0].priority, dispatch::Priority::utility);
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 1u);
  ASSERT_TRUE(deferred->runNext());
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u);
  // The user has already been told that Live is off, so neither the late creation nor its release
  // may publish anything.
  EXPECT_TRUE(take().empty()) << "nothing after the off snapshot";
  EXPECT_FALSE(anyFailure());
}

TEST_F(EngineStart, AStopReleasesTheSessionOnlyAfterTheRouteLetGoOfIt) {
  startToReady();
  take();
  // Establishes that the route does hold the session when ready, so that the 0 after the stop
  // means something.
  EXPECT_EQ(route->sessionReferencesHeld(), 2);
  engine->apply(DesiredLiveState::disabled(), 0, nullptr);
  // Runs the actor's steps but not the runner's job, which makes the state between the two
  // visible: the route has let go and the session is still alive.
  driver.advance(0ms);
  EXPECT_EQ(route->sessionReferencesHeld(), 0);
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 1u) << "released on the runner, not on the actor";
  // The queued release counts as work in flight although it has not begun to run.
  EXPECT_EQ(engine->backgroundWorkInFlight(), 1u);
  pump();
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u);
  EXPECT_THAT(statuses(take()), ElementsAre("stopping Restoring normal system audio", "off System audio is unchanged"));
  EXPECT_THAT(route->calls(), Contains("leaveArbitration"));
}

TEST_F(EngineStart, AnApplyWhilePreparingOnlyStoresTheStateTheInstallationUses) {
  engine->apply(enabledState(), 0, nullptr);
  driver.advance(0ms);
  DesiredLiveState quieter = enabledState();
  quieter.masterGain = 0.5f;
  quieter.gains[LiveStem::vocals] = 0.25f;
  // The creation is still queued when this arrives. The pump inside apply() then finishes it, and
  // the installation takes the newer gains.
  apply(quieter);
  run(10ms);
  // One configuration means that the change of gains did not start a second session.
  EXPECT_EQ(fakelive::FakeLiveCore::shared().receivedConfigs().size(), 1u);
  EXPECT_THAT(only(route->calls(), {"setMix"}), ElementsAre("setMix 0"));
  // The installed mix is the later state's: vocals at 0.25, the other stems at 1 and the master
  // gain at 0.5.
  EXPECT_EQ(route->mix(), (LiveEngineMix{{0.25f, 1.0f, 1.0f, 1.0f, 1.0f}, 0.5f, 0}));
  EXPECT_EQ(lastPhase(), LivePhase::ready);
}

TEST_F(EngineStart, GainsOfARunningSessionRampWithoutARestartAndAModelChangeKeepsTheMute) {
  startToReady();
  playToLive();
  route->clearCalls();
  const std::size_t before = taken.size();
  DesiredLiveState louder = enabledState();
  louder.gains[LiveStem::drums] = 0.0f;
  apply(louder);
  // As `only` matches prefixes, a lone "setMix 5" also rules out stopPlayback and stopCapture, so
  // the running route was left alone.
  EXPECT_THAT(only(route->calls(), {"setMix", "stop", "acquireMute"}), ElementsAre("setMix 5"));
  ASSERT_EQ(take().size(), 1u) << "one metrics snapshot shows the new values";
  EXPECT_EQ(taken.back().phase, LivePhase::live);

  route->clearCalls();
  startToReady(enabledState("karaoke"));
  // Contains compares whole strings here, so the restart may call stopPlayback; what must not
  // appear is the plain "stop".
  EXPECT_THAT(route->calls(), Not(Contains("stop"))) << "a restart never releases the mute";
  take();
  std::vector<std::string> after;
  for (std::size_t i = before; i < taken.size(); ++i) after.push_back(describe(taken[i]));
  // In a first start this status is published while the system's sound still plays. Here it is
  // already silent, because the mute was carried over from the running session.
  EXPECT_THAT(after, Contains("checking \"Checking Live reliability\" silent"));
  EXPECT_EQ(taken.back().modelID, "karaoke");
  EXPECT_EQ(taken.back().phase, LivePhase::ready);
}

// The creation fails only after the user has moved on, either to off or to another model. The
// failure belongs to a start that is no longer wanted, so it must not turn Live off or show an
// error.
TEST_F(EngineStart, AFailureOfAStaleStartIsIgnored) {
  struct Case {
    const char* name;
    DesiredLiveState meanwhile;
  };
  const Case cases[] = {{"turned off", DesiredLiveState::disabled()}, {"model changed", enabledState("karaoke")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakelive::FakeLiveCore::shared().scriptCreations({{.failure = std::string("The model file is damaged")}});
    engine->apply(enabledState(), 0, nullptr);
    driver.advance(0ms);
    engine->apply(c.meanwhile, 0, nullptr);
    driver.advance(0ms);
    ASSERT_TRUE(deferred->runNext());  // the stale creation fails now
    pump();
    EXPECT_FALSE(anyFailure());
    // Both cases share one engine, so it is brought back to off before the next one begins.
    apply(DesiredLiveState::disabled());
  }
}

TEST_F(EngineStart, AnOutputThatNeverRendersTwiceFailsAfterThreeSeconds) {
  route->change([](auto& k) { k.heartbeatsOnRebuild = 1; });
  apply(enabledState());
  // Ends 10 ms before the limit and the next run ends 10 ms after it, so the pair fixes the
  // timeout at three seconds to within one step on either side.
  run(2990ms);
  EXPECT_FALSE(anyFailure());
  EXPECT_EQ(lastPhase(), LivePhase::checking);
  run(20ms);
  ASSERT_TRUE(anyFailure());
  // Builds a vector from the last two entries; anyFailure() has just drained the stream, so they
  // are the newest ones.
  EXPECT_THAT(statuses({taken.end() - 2, taken.end()}),
              ElementsAre("stopping Turning Live off · restoring normal system audio",
                          "off Live is off · normal system audio is restored"));
  EXPECT_EQ(taken.back().failureCode, LiveFailureCode::audioRoute);
  EXPECT_EQ(taken.back().errorMessage, "The Apple audio output did not start rendering");
  const auto messages = reporter.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().message, "Marlo Live engine failed during start-route");
  EXPECT_EQ(messages.back().context.at("error_code"), "route_stalled");
  EXPECT_EQ(messages.back().context.at("cleanup_status"), "system-audio-restored");
}

// Each row breaks a different step of the preparation. The code, the message and the telemetry
// must name that step, and the capacity event must appear for a failed calibration and for nothing
// else.
TEST_F(EngineStart, PreparationFailuresMapToTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(EngineFixture&)> script;
    LiveFailureCode code;
    std::string message;
    bool capacityEvent;
  };
  const Case cases[] = {
      {"tap refused",
       [](EngineFixture& f) { f.route->failNext(Step::acquireMute, LiveError::coreAudio("AudioHardwareCreateProcessTap", -1)); },
       LiveFailureCode::permission, "AudioHardwareCreateProcessTap failed with CoreAudio status -1", false},
      {"calibration too slow",
       [](EngineFixture&) {
         fakelive::FakeLiveCore::shared().scriptCreations(
             {{.failure = std::string("Sonarvelle cannot separate in realtime on this Mac")}});
       },
       LiveFailureCode::performanceIncompatible, "Sonarvelle cannot separate in realtime on this Mac", true},
      {"model missing",
       [](EngineFixture& f) { std::filesystem::remove_all(f.dir.path() / "models"); },
       LiveFailureCode::model, "Sonarvelle model is missing: 4stems128cm17.crypt (searched {root}/models/4stems128cm17.crypt)",
       false},
      {"render quantum beyond 32 bits",
       [](EngineFixture& f) {
         // At a device rate of 1, a buffer of 97,392 frames needs 97,392 × 44,100 = 4,294,987,200
         // capture frames, just above the 32-bit maximum of 4,294,967,295. One frame fewer gives
         // 4,294,943,100, which would still fit.
         f.route->change([](auto& k) {
           k.device.sampleRate = 1;
           k.device.bufferFrames = 97'392;
         });
       },
       LiveFailureCode::model, "The output device reports a buffer size this engine cannot capture for", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture::TearDown();
    // Also writes the model files again, which the "model missing" case deletes from the shared
    // directory.
    EngineFixture::SetUp();
    logs->clear();
    // Runs after SetUp because SetUp resets the fake core and creates the route that the script
    // changes.
    c.script(*this);
    apply(enabledState());
    take();
    ASSERT_TRUE(anyFailure());
    const LiveSnapshot& off = taken.back();
    EXPECT_EQ(off.phase, LivePhase::off);
    EXPECT_EQ(off.failureCode, c.code);
    std::string message = c.message;  // "{root}": this case's development root
    // 6 is the length of "{root}". The directory is known only at run time, so the table cannot
    // hold the finished text.
    if (const auto at = message.find("{root}"); at != std::string::npos) message.replace(at, 6, dir.path().string());
    EXPECT_EQ(off.errorMessage, message);
    EXPECT_EQ(off.underrunReason, message);
    const auto events = count([](const LiveSnapshot& s) {
      return s.continuityEvent && s.continuityEvent->kind == LiveContinuityEventKind::realtimeCapacityFailed;
    });
    EXPECT_EQ(events, c.capacityEvent ? 1u : 0u);
    const auto messages = reporter.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().context.at("operation"), "prepare-session");
    if (c.capacityEvent) {
      EXPECT_EQ(messages.back().context.at("failure_trigger"), "startup_calibration");
      const auto event = std::find_if(taken.begin(), taken.end(), [](const LiveSnapshot& s) { return s.continuityEvent.has_value(); });
      ASSERT_NE(event, taken.end());
      EXPECT_EQ(event->continuityEvent->failureTrigger, LiveRealtimeCapacityFailureTrigger::startupCalibration);
      // The last two snapshots are the stop and the off, so an index below size - 2 places the
      // event before both.
      EXPECT_LT(event - taken.begin(), static_cast<long>(taken.size()) - 2) << "announced before the stop";
    }
    EXPECT_THAT(logLines(), Contains(HasSubstr("operation=start-or-run state=checking modelID=medium deviceID=unresolved")));
  }
}

TEST_F(EngineStart, AnOutputChangeWhileTheModelWarmsRestartsInsteadOfFailing) {
  engine->apply(enabledState(), 0, nullptr);
  driver.advance(0ms);
  // No route change is emitted. The new buffer size comes to light once the queued creation ends,
  // and the engine then prepares again for it.
  route->change([](auto& k) { k.device.bufferFrames = 1024; });
  pump();
  run(10ms);
  EXPECT_FALSE(anyFailure());
  EXPECT_EQ(lastPhase(), LivePhase::ready);
  // This status opens each preparation, so two of them mean the first start and one restart.
  EXPECT_EQ(count([](const LiveSnapshot& s) { return s.status == "Checking Live reliability"; }), 2u);
  const auto configs = fakelive::FakeLiveCore::shared().receivedConfigs();
  ASSERT_EQ(configs.size(), 2u);
  // 1024 × 44,100 / 48,000 is 940.8, rounded up to 941: the second session was configured for the
  // new buffer and not for the old one.
  EXPECT_EQ(configs[1].renderQuantumFrames, 941u);
  EXPECT_THAT(logLines(), Contains("operation=rebuild-route state=restarting modelID=medium reason=Output configuration "
                                   "changed while the model was warming rebuildsInWindow=1"));
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 1u) << "the first session was released";
}

// Time advances by 0 ms throughout, so all the restarts share one instant. The second round can
// succeed only because the user's start cleared the window, not because time went by.
TEST_F(EngineStart, TheFourthRestartWithinThirtySecondsFailsAndAUserStartResetsTheWindow) {
  // Handed to the engine with each apply. It stays 0 until the failure has been seen, and raising
  // it to 1 is what marks the later apply as a new start by the user.
  std::uint64_t failuresSeen = 0;
  // A new session is created only once the old one's release has ended: let queued releases end.
  const auto releasesEnd = [&] {
    // Does nothing while a creation is queued: that one has to keep waiting so that the buffer can
    // change under it.
    const auto pending = deferred->pending();
    if (pending.empty() || !std::all_of(pending.begin(), pending.end(),
                                        [](const auto& p) { return p.name == "live-session-release"; }))
      return;
    runQueuedNow();
    driver.advance(0ms);
  };
  const auto warmWhileTheBufferChanges = [&](int restarts) {
    engine->apply(enabledState(), failuresSeen, nullptr);
    driver.advance(0ms);
    releasesEnd();
    for (int i = 0; i < restarts; ++i) {
      // Toggles between 512 and 256, so each pass differs from the size the waiting session was
      // made for. Setting the same size again would not cause a restart.
      route->change([](auto& k) { k.device.bufferFrames = k.device.bufferFrames == 512 ? 256 : 512; });
      // Runs just the jobs already queued. A full pump would also run the next creation, and no
      // start would be waiting when the buffer changes again.
      runQueuedNow();
      driver.advance(0ms);
      releasesEnd();
    }
  };
  warmWhileTheBufferChanges(3);
  EXPECT_FALSE(anyFailure());
  // The fourth change within the window. The three before it were absorbed without a failure, as
  // checked just above.
  route->change([](auto& k) { k.device.bufferFrames = k.device.bufferFrames == 512 ? 256 : 512; });
  runQueuedNow();
  pump();
  ASSERT_TRUE(anyFailure());
  EXPECT_EQ(taken.back().errorMessage, "The audio output is changing too often. Select a stable output and try again.");
  EXPECT_EQ(taken.back().failureCode, LiveFailureCode::audioRoute);

  // The user turns Live on again: a fresh window.
  failuresSeen = 1;
  const std::size_t before = taken.size();
  warmWhileTheBufferChanges(3);
  pump();
  take();
  // Begins at `before` because `taken` still contains the failure of the first round.
  for (std::size_t i = before; i < taken.size(); ++i) EXPECT_FALSE(taken[i].failureCode) << taken[i].status;
}

TEST_F(EngineStart, AStopDuringTheArbitersWaitLeavesArbitrationWhenItCompletes) {
  route->change([](auto& k) { k.holdArbitration = true; });
  apply(enabledState());
  // Live is turned off while the arbiter has yet to answer, so the request is still outstanding
  // and its answer must be dealt with when it comes.
  apply(DesiredLiveState::disabled());
  ASSERT_EQ(route->heldArbitrations(), 1u);
  route->completeArbitration();
  pump();
  // Arbitration is given back without having been marked as held, and the mute was not taken at
  // all.
  EXPECT_THAT(only(route->calls(), {"beginArbitration", "markArbitration", "leaveArbitration", "acquireMute"}),
              ElementsAre("beginArbitration", "leaveArbitration"));
  EXPECT_FALSE(route->routingArbitrationActive());

  // A new start during the wait shares the completion and keeps arbitration.
  route->clearCalls();
  apply(enabledState());
  apply(enabledState("karaoke"));
  // Holding is still switched on, and the second start did not add a request of its own; a 2 here
  // would mean that it had.
  ASSERT_EQ(route->heldArbitrations(), 1u);
  route->completeArbitration();
  run(10ms);
  take();
  EXPECT_THAT(only(route->calls(), {"beginArbitration", "markArbitration", "leaveArbitration"}),
              ElementsAre("beginArbitration", "markArbitration"));
  EXPECT_EQ(taken.back().modelID, "karaoke");
  EXPECT_EQ(taken.back().phase, LivePhase::ready);
}

TEST_F(EngineStart, ARouteThatCannotBeRestoredTurnsTheFailureIntoAudioRestoration) {
  startToReady();
  playToLive();
  // Arms a single failure of the route's stop, which is reached when the session's failure below
  // turns Live off.
  route->failNext(Step::stop, LiveError::coreAudio("AudioHardwareDestroyAggregateDevice", 5));
  session().update([](auto& f) { f.failure = LiveSessionFailurePhaseInference; });
  run(500ms);
  ASSERT_TRUE(anyFailure());
  EXPECT_EQ(taken.back().failureCode, LiveFailureCode::audioRestoration);
  const auto messages = reporter.messages();
  // One failure gives two messages. The failed stop is reported first and the inference failure
  // that led to it second, both with the same cleanup status.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message, "Marlo Live engine failed during stop-route");
  EXPECT_EQ(messages[0].context.at("cleanup_status"), "audio-restoration-failed");
  EXPECT_EQ(messages[1].message, "Marlo Live engine failed during run-inference");
  EXPECT_EQ(messages[1].context.at("cleanup_status"), "audio-restoration-failed");

  // A plain stop whose restoration fails reports to telemetry only.
  engine->apply(enabledState(), 1, nullptr);
  run(10ms);
  route->failNext(Step::stop, LiveError::coreAudio("AudioHardwareDestroyProcessTap", 7));
  apply(DesiredLiveState::disabled());
  take();
  // Without a preceding failure the off snapshot carries no code; the failed stop appears in the
  // reporter alone.
  EXPECT_FALSE(taken.back().failureCode);
  EXPECT_EQ(reporter.messages().back().message, "Marlo Live engine failed during stop-route");
}

TEST_F(EngineStart, ShutdownEndsTheStreamWithOffAndLaterAppliesStartNothing) {
  startToReady();
  playToLive();
  // Atomic because the callback may run on the actor's thread while the test thread reads the
  // flag.
  std::atomic<bool> done{false};
  engine->shutdown([&] { done = true; });
  // 10 ms is far below the drain limit of 200 ms, so finishing here shows that shutdown does not
  // sit out the limit when the release ends promptly.
  run(10ms);
  EXPECT_TRUE(done);
  EXPECT_TRUE(stream->isFinished());
  take();
  EXPECT_THAT(statuses({taken.end() - 2, taken.end()}),
              ElementsAre("stopping Restoring normal system audio", "off System audio is unchanged"));
  EXPECT_EQ(reporter.breadcrumbs().back().message, "Engine shutdown started");

  route->clearCalls();
  apply(enabledState());
  run(1s);
  EXPECT_TRUE(route->calls().empty()) << "nothing may mute the system once the application quits";
  // Still the one configuration from the start above, so the late apply did not create a session
  // either.
  EXPECT_EQ(fakelive::FakeLiveCore::shared().receivedConfigs().size(), 1u);
  // A subscriber that arrives after the shutdown gets one off snapshot and then the end of the
  // stream, so it is not left waiting.
  auto late = engine->snapshots();
  pump();
  EXPECT_THAT(statuses(late->drain()), ElementsAre("off System audio is unchanged"));
  EXPECT_TRUE(late->isDone());
}

// Runs creations and releases on real threads, because a release that blocks would block the test
// itself if the deferred runner ran it.
class EngineHungRelease : public EngineFixture {
 protected:
  void SetUp() override { EngineFixture::SetUp({.backgroundRunner = true, .shutdownDrainTimeout = 200ms}); }
};

TEST_F(EngineHungRelease, OffAndShutdownCompleteWhileASessionReleaseHangs) {
  apply(enabledState());
  // The creation finishes in real time, which virtual time cannot hurry, so the phase is polled
  // for.
  ASSERT_TRUE(pumpUntil([&] { return lastPhase() == LivePhase::ready; }));
  // Set before Live is turned off, so that the release that follows is certain to be caught.
  fakelive::FakeLiveCore::shared().holdDestroys();

  apply(DesiredLiveState::disabled());
  ASSERT_TRUE(fakelive::FakeLiveCore::shared().waitForHeldDestroy(10s));
  EXPECT_EQ(lastPhase(), LivePhase::off) << "Live off does not wait for the release";

  std::atomic<bool> done{false};
  engine->shutdown([&] { done = true; });
  // The bound of 200 ms is virtual time: after 190 ms shutdown must still be waiting, and after
  // 210 ms it must have given up on the release.
  run(190ms);
  EXPECT_FALSE(done) << "shutdown waits for the release up to its bound";
  run(20ms);
  EXPECT_TRUE(done);
  EXPECT_TRUE(stream->isDone() || stream->isFinished());
  EXPECT_EQ(taken.back().phase, LivePhase::off);
  EXPECT_THAT(logLines(), Contains(HasSubstr("operation=shutdown-engine state=timed-out pending=1")));

  // The held release must be let go and waited for before the test ends: the fixture's TearDown
  // expects no session to be left.
  fakelive::FakeLiveCore::shared().releaseDestroys();
  ASSERT_TRUE(pumpUntil([&] { return engine->backgroundWorkInFlight() == 0; }));
}

}  // namespace
}  // namespace marlo::testing
