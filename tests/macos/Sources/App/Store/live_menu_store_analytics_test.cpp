// Analytics sessions, the policy loop and the permission recovery, on virtual time.
#include <functional>

#include "StoreFixture.h"

namespace marlo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::failure;
using testing_support::snapshotIn;
using testing_support::StoreFixture;
using namespace std::chrono_literals;

// An expected event: its name and the properties it must carry (others may be there too).
struct Expected {
  LiveAnalyticsEventName name;
  LiveAnalyticsProperties properties;
};

struct SequenceCase {
  const char* name;
  bool collecting;
  std::vector<std::string> arguments;
  // Runs after makeStore(). It takes the base fixture because StoreAnalytics is declared further
  // down, and the helpers there cast it back.
  std::function<void(StoreFixture&)> steps;
  std::vector<Expected> events;
  int sessions;  // how many trackers were made (each with its own session id)
};

// One instance runs one SequenceCase: the fixture supplies the store and its fakes, the parameter
// supplies the settings, the steps and the expected events.
class StoreAnalytics : public StoreFixture, public testing::WithParamInterface<SequenceCase> {
 public:
  // Steps reach the protected helpers of the fixture through these.
  static void on(StoreFixture& f, bool on) {
    // C++ lets this class reach protected fixture members only through its own type, hence the
    // cast. It is valid because the steps are called with the running test itself, which derives
    // from StoreAnalytics.
    auto& self = static_cast<StoreAnalytics&>(f);
    self.onMain([&] { self.store->setEnabled(on, LiveAnalyticsSessionStartReason::userToggle); });
  }
  static void phases(StoreFixture& f, std::initializer_list<LivePhase> phases) {
    static_cast<StoreAnalytics&>(f).publishPhases(phases);
  }
  static void snapshot(StoreFixture& f, const LiveSnapshot& s) { static_cast<StoreAnalytics&>(f).publish(s); }
  static void sharing(StoreFixture& f, bool on) {
    auto& self = static_cast<StoreAnalytics&>(f);
    self.onMain([&] { self.store->setAnalyticsSharingEnabled(on); });
  }
  static void quit(StoreFixture& f) {
    auto& self = static_cast<StoreAnalytics&>(f);
    // A null completion is enough, since these cases look at the events sent when the shutdown
    // begins and never complete the engine's part.
    self.onMain([&] { self.store->shutdown(nullptr); });
  }
  static void retry(StoreFixture& f) {
    auto& self = static_cast<StoreAnalytics&>(f);
    self.onMain([&] { self.store->requestRetry("Live retry requested", "retry-live"); });
  }
};

// The four start properties that can be known in advance. The fifth, session_id, differs between
// sessions and is compared with the tracker's id in EventSequence.
LiveAnalyticsProperties startProperties(const char* reason, const char* model = "medium") {
  return {{"output_mode", "follow_system"},
          {"model_id", model},
          {"pitch_shift_semitones", std::int64_t{0}},
          {"start_reason", reason}};
}

// Events are matched by position and the number must be exact, while properties are matched only
// where the case names them. A case can therefore leave out a property it is not about, but not an
// event.
TEST_P(StoreAnalytics, EventSequence) {
  const SequenceCase& c = GetParam();
  collecting = c.collecting;
  // Appended, because the fixture already holds the program path as the first argument.
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  makeStore();
  c.steps(*this);

  const auto& got = analytics->events;
  std::vector<std::string> names;
  for (const auto& e : got) names.emplace_back(rawValue(e.name));
  // Fatal, since the loop below indexes both lists with the same i. The names of the events
  // received are printed to show which one is extra or absent.
  ASSERT_EQ(got.size(), c.events.size()) << testing::PrintToString(names);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "event " << i << " " << names[i]);
    EXPECT_EQ(got[i].name, c.events[i].name);
    for (const auto& [key, value] : c.events[i].properties) {
      const auto it = got[i].properties.find(key);
      // Fatal, because the next line dereferences the iterator.
      ASSERT_NE(it, got[i].properties.end()) << key;
      EXPECT_TRUE(it->second == value) << key;
    }
  }
  // The start event is exactly what the store builds; every event of a session carries its id.
  ASSERT_EQ(trackers.starts.size(), static_cast<std::size_t>(c.sessions));
  // Counts the start events met so far, so starts[session - 1] is the tracker the current event
  // belongs to. With two sessions of two and three events, the first two are checked against
  // starts[0] and the last three against starts[1].
  std::size_t session = 0;
  for (const auto& e : got) {
    if (e.name == LiveAnalyticsEventName::sessionStart) {
      const auto& s = trackers.starts[session++];
      // The four from startProperties() and session_id; an additional property would fail here
      // although the loop above tolerates it.
      EXPECT_EQ(e.properties.size(), 5u);
      // A UUID in its canonical form, lower case.
      ASSERT_TRUE(foundation::Uuid::parse(s.sessionID).has_value()) << s.sessionID;
      EXPECT_EQ(s.sessionID.find_first_of("ABCDEF"), std::string::npos) << s.sessionID;
      EXPECT_TRUE(e == s.startEvent);
    }
    // Also keeps session - 1 from wrapping around, as the counter is unsigned.
    ASSERT_GT(session, 0u) << "an event before any session began";
    EXPECT_TRUE(e.properties.at("session_id") == LiveAnalyticsValue(trackers.starts[session - 1].sessionID));
  }
}

using P = LiveAnalyticsProperties;
using N = LiveAnalyticsEventName;
using A = StoreAnalytics;

// Each row gives its name, whether sharing is on at launch, extra arguments, the steps, the events
// in order and the number of trackers. The row's name becomes the test's name, so it must be
// unique and hold nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreAnalytics,
    testing::Values(
        SequenceCase{"OnAndOffBeforeLive", true, {},
                     [](StoreFixture& f) {
                       A::on(f, true);
                       // Live is never reached, so no ready event appears and switching off counts
                       // as "cancelled" rather than "user_stopped".
                       A::phases(f, {LivePhase::checking});
                       A::on(f, false);
                     },
                     {{N::sessionStart, startProperties("user_toggle")},
                      {N::sessionEnd, P{{"end_reason", "cancelled"}, {"did_reach_live", false}}}},
                     1},
        SequenceCase{"LiveThenOffByTheUser", true, {},
                     [](StoreFixture& f) {
                       A::on(f, true);
                       // The second live snapshot in a row adds no second ready event. Having
                       // reached live once, the session ends as "user_stopped".
                       A::phases(f, {LivePhase::checking, LivePhase::ready, LivePhase::live, LivePhase::live});
                       A::on(f, false);
                     },
                     {{N::sessionStart, startProperties("user_toggle")},
                      {N::sessionReady, P{}},
                      {N::sessionEnd, P{{"end_reason", "user_stopped"}, {"did_reach_live", true}}}},
                     1},
        SequenceCase{"LiveThenQuit", true, {},
                     [](StoreFixture& f) {
                       A::on(f, true);
                       A::phases(f, {LivePhase::checking, LivePhase::live, LivePhase::live});
                       // The shutdown closes the open session itself, without a switch-off first;
                       // the summary still names live as the phase.
                       A::quit(f);
                     },
                     {{N::sessionStart, startProperties("user_toggle")},
                      {N::sessionReady, P{}},
                      {N::sessionEnd, P{{"end_reason", "quit"}, {"summary_phase", "live"}}}},
                     1},
        SequenceCase{"FailureThenANewSession", true, {},
                     [](StoreFixture& f) {
                       A::on(f, true);
                       A::phases(f, {LivePhase::checking, LivePhase::live, LivePhase::stopping});
                       // The failure snapshot's own phase is off, yet the reported stage is
                       // "stopping": it comes from the snapshot before.
                       A::snapshot(f, failure(LiveFailureCode::inference));
                       // The failure has already closed the first session and cleared the switch,
                       // so this opens a second one with its own tracker.
                       A::on(f, true);
                     },
                     {{N::sessionStart, startProperties("user_toggle")},
                      {N::sessionReady, P{}},
                      {N::sessionFail, P{{"failure_code", "inference_failed"}, {"failure_stage", "stopping"}}},
                      {N::sessionStart, startProperties("user_toggle")}},
                     2},
        SequenceCase{"FailureWhileChecking", true, {},
                     [](StoreFixture& f) {
                       A::on(f, true);
                       A::phases(f, {LivePhase::checking});
                       // Closes the session with a fail event that takes the place of an end
                       // event; the stage is again the phase published before it.
                       A::snapshot(f, failure(LiveFailureCode::permission));
                       A::on(f, false);  // no session left to end
                     },
                     {{N::sessionStart, startProperties("user_toggle")},
                      {N::sessionFail, P{{"failure_code", "permission_denied"}, {"failure_stage", "checking"}}}},
                     1},
        SequenceCase{"OffWithoutACodeKeepsTheSession", true, {},
                     [](StoreFixture& f) {
                       A::on(f, true);
                       // An off snapshot without a failure code does not close the session. It
                       // stays open until the switch goes off, and ends as "cancelled" because
                       // live was never reached.
                       A::phases(f, {LivePhase::checking, LivePhase::off});
                       A::on(f, false);
                     },
                     {{N::sessionStart, startProperties("user_toggle")}, {N::sessionEnd, P{{"end_reason", "cancelled"}}}},
                     1},
        SequenceCase{"SharingTurnedOnWhileLive", false, {},
                     [](StoreFixture& f) {
                       // Without consent this begins no session, and neither do the two phases
                       // that follow.
                       A::on(f, true);
                       A::phases(f, {LivePhase::checking, LivePhase::live});
                       // The session begins in the middle of Live, so its reason is
                       // "analytics_enabled". The ready event follows without a further snapshot,
                       // as the store is already live.
                       A::sharing(f, true);
                     },
                     {{N::sessionStart, startProperties("analytics_enabled")}, {N::sessionReady, P{}}},
                     1},
        SequenceCase{"SharingOffDropsSilentlyAndOnAgainOpensANewSession", true, {},
                     [](StoreFixture& f) {
                       A::on(f, true);
                       A::phases(f, {LivePhase::checking, LivePhase::live});
                       // Drops the session with no end event: the expected list goes from the
                       // first ready event straight to the second start.
                       A::sharing(f, false);
                       // Live kept running meanwhile, so a new session starts and is ready at
                       // once, under a new id.
                       A::sharing(f, true);
                       A::on(f, false);
                     },
                     {{N::sessionStart, startProperties("user_toggle")},
                      {N::sessionReady, P{}},
                      {N::sessionStart, startProperties("analytics_enabled")},
                      {N::sessionReady, P{}},
                      {N::sessionEnd, P{{"end_reason", "user_stopped"}}}},
                     2},
        SequenceCase{"SharingOnWhileLiveIsOffBeginsNothing", false, {},
                     [](StoreFixture& f) { A::sharing(f, true); }, {}, 0},
        SequenceCase{"Autostart", true, {"--autostart", "--model", "karaoke"},
                     [](StoreFixture& f) { A::phases(f, {LivePhase::checking}); },
                     {{N::sessionStart, startProperties("autostart", "karaoke")}},
                     1},
        SequenceCase{"RetryAfterAFailure", true, {},
                     [](StoreFixture& f) {
                       A::on(f, true);
                       // No phase was published between the start and this failure, so the stage
                       // is "off".
                       A::snapshot(f, failure(LiveFailureCode::unknown));
                       // Turns Live on again after the failure cleared the switch, and the new
                       // session records "retry" as its reason.
                       A::retry(f);
                     },
                     {{N::sessionStart, startProperties("user_toggle")},
                      {N::sessionFail, P{{"failure_code", "unknown"}, {"failure_stage", "off"}}},
                      {N::sessionStart, startProperties("retry")}},
                     2},
        SequenceCase{"NotCollecting", false, {},
                     [](StoreFixture& f) {
                       // Goes through the same start, live and stop as the cases above; with
                       // sharing off no tracker is made at all.
                       A::on(f, true);
                       A::phases(f, {LivePhase::checking, LivePhase::live});
                       A::on(f, false);
                       A::quit(f);
                     },
                     {}, 0}),
    [](const testing::TestParamInfo<SequenceCase>& p) { return std::string(p.param.name); });

using Analytics = StoreFixture;

// A repeated snapshot must not repeat its analytics event, while the tracker still observes each
// snapshot.
TEST_F(Analytics, AContinuityEventIsCapturedOnceBeforeItsSnapshotIsPublished) {
  collecting = true;
  makeStore();
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  publishPhases({LivePhase::checking, LivePhase::live});
  LiveSnapshot interrupted = snapshotIn(LivePhase::recovering);
  // The random ids are fixed in this one snapshot, so publishing it twice repeats the same event
  // rather than making a second.
  interrupted.continuityEvent = LiveContinuityEvent{foundation::Uuid::random(), foundation::Uuid::random(),
                                                    LiveContinuityEventKind::interrupted};
  publish(interrupted);
  publish(interrupted);  // the same event again
  // Start, ready and one interruption; counting the repeated snapshot would give four.
  ASSERT_EQ(analytics->events.size(), 3u);
  EXPECT_EQ(analytics->events[2].name, LiveAnalyticsEventName::playbackInterrupted);
  // Recovering appears twice: the repeat is held back from the analytics events, not from the
  // tracker.
  EXPECT_THAT(trackers.latest->observed, ElementsAre(LivePhase::checking, LivePhase::live, LivePhase::recovering,
                                                     LivePhase::recovering));
}

// The change flags record that a control was touched at some point, not that its final value
// differs from the first.
TEST_F(Analytics, TheMixRecordKeepsEveryChangeMadeDuringTheSession) {
  collecting = true;
  makeStore();
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  ASSERT_NE(trackers.latest, nullptr);
  // A copy, taken before any control is touched, to show that the mix starts with no changes
  // recorded.
  const LiveAnalyticsSessionMix atStart = trackers.latest->mix();
  EXPECT_FALSE(atStart.didChangeMasterControl);
  EXPECT_THAT(atStart.changedStemControls, IsEmpty());

  onMain([&] {
    store->setGain(0.5, LiveStem::vocals);
    store->setGain(1.0, LiveStem::vocals);       // set back: still a change
    store->setGain(1.00005, LiveStem::drums);    // within 1e-4: no change
    store->toggleMute(LiveStem::bass);
    // Muting and unmuting leaves the bass as it was, yet it counts as changed, like the vocals set
    // back to 1.0.
    store->toggleMute(LiveStem::bass);
  });
  const LiveAnalyticsSessionMix& mix = trackers.latest->mix();
  EXPECT_THAT(mix.changedStemControls, ElementsAre(LiveStem::vocals, LiveStem::bass));
  EXPECT_FALSE(mix.didChangeMasterControl);
  EXPECT_FALSE(mix.didChangePitchShift);
  EXPECT_FALSE(mix.didChangeOutput);
  EXPECT_EQ(mix.outputMode, "follow_system");
  // The tolerance applies to the change record alone: the drums are not listed as changed, but
  // their exact final gain is kept.
  EXPECT_FLOAT_EQ(mix.finalStemGains.at(LiveStem::drums), 1.00005f);

  onMain([&] {
    store->toggleMasterMute();
    store->toggleMasterMute();
  });
  // Two toggles cancel out in the final state and still leave the change flag set.
  EXPECT_TRUE(trackers.latest->mix().didChangeMasterControl);
  EXPECT_FALSE(trackers.latest->mix().finalMasterMuted);
}

// The loop resolves once when the store is made and then once a day. The fake holds each
// resolution until the test answers it, so the test decides when an answer arrives.
TEST_F(Analytics, ThePolicyLoopResolvesAtLaunchAndDailyUntilShutdown) {
  makeStore();
  EXPECT_EQ(sharing->resolveCalls, 1);
  // Sharing is off at this point, so Live starts without a session; the one checked below can only
  // come from the policy answer.
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  publishPhases({LivePhase::checking, LivePhase::live});

  // The answer turned collection on (the consent store applies it): a session begins at once.
  onMain([&] {
    // The fake does not derive consent from the answer, so the test sets it first, in the same
    // turn.
    sharing->setCollecting(true);
    sharing->answerResolutions(LiveAnalyticsPolicy::automatic);
  });
  // Start and ready together, since Live was already live when collection came on.
  ASSERT_EQ(analytics->events.size(), 2u);
  EXPECT_TRUE(analytics->events[0].properties.at("start_reason") == LiveAnalyticsValue("analytics_enabled"));

  // No virtual time has passed since launch, so this stops one millisecond short of a full day and
  // the next step lands exactly on it.
  main.advance(24h - 1ms);
  EXPECT_EQ(sharing->resolveCalls, 1);
  main.advance(1ms);
  EXPECT_EQ(sharing->resolveCalls, 2);
  // Collection off now: the session is dropped without an event.
  onMain([&] {
    sharing->setCollecting(false);
    // An empty answer does not stop the loop: the third resolution still comes a day later.
    sharing->answerResolutions(std::nullopt);
  });
  EXPECT_FALSE(store->hasAnalyticsSession());
  EXPECT_EQ(analytics->events.size(), 2u);

  main.advance(24h);
  EXPECT_EQ(sharing->resolveCalls, 3);
  onMain([&] { store->shutdown(nullptr); });
  // The third resolution was still unanswered when the shutdown began.
  onMain([&] { sharing->answerResolutions(LiveAnalyticsPolicy::automatic); });  // late answer: ignored
  // Three days would bring three more resolutions if the loop were still running; no timer may be
  // left either.
  main.advance(72h);
  EXPECT_EQ(sharing->resolveCalls, 3);
  EXPECT_EQ(main.pendingTimers(), 0u);
}

// Permission recovery.
struct Recovery : StoreFixture {
  // Turns Live on before failing, so the engine has received exactly one submission on a new store
  // and the failure has a switch to clear.
  void failWith(LiveFailureCode code) {
    onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
    publish(failure(code));
  }
  // Counts submissions to the current engine. Tests take it before an action and compare
  // afterwards, which shows whether the action submitted anything.
  std::size_t applies() const { return engine->applied.size(); }
};

// The wait begins when the settings are opened and ends at the first activation, which retries
// because the permission failure is still the latest snapshot.
TEST_F(Recovery, ReturningFromTheSettingsRetriesOnceWhileThePermissionFailureIsShown) {
  makeStore();
  failWith(LiveFailureCode::permission);
  onMain([&] { store->openSystemAudioSettings(true); });
  ASSERT_EQ(opener->requests.size(), 1u);
  EXPECT_EQ(opener->requests[0].url,
            "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_ScreenCapture");
  EXPECT_EQ(opener->requests[0].operation, "open-system-audio-settings");
  EXPECT_TRUE(store->systemAudioPermissionRecovery().isWaitingForSettingsReturn);
  onMain([&] { opener->complete(true); });  // opened: keeps waiting
  EXPECT_TRUE(store->systemAudioPermissionRecovery().isWaitingForSettingsReturn);

  const std::size_t before = applies();
  becomeActive();
  EXPECT_FALSE(store->systemAudioPermissionRecovery().isWaitingForSettingsReturn);
  // Fatal, as the next check reads the last submission. The retry has turned on the switch that
  // the failure cleared.
  ASSERT_EQ(applies(), before + 1);
  EXPECT_TRUE(engine->applied.back().state.enabled);
  EXPECT_TRUE(store->desiredState().enabled);
  EXPECT_EQ(telemetry->breadcrumbs().back(),
            (fakes::Breadcrumb{"user.action", "Live permission recovery retry requested",
                               {{"operation", "retry-live-after-permission-settings"}}}));
  // The first activation consumed the waiting flag, which is what limits the recovery to one
  // retry.
  becomeActive();  // later activations: nothing
  EXPECT_EQ(applies(), before + 1);
}

// The kind of failure is checked twice: when the settings are asked for and again on the return.
TEST_F(Recovery, OnlyForAPermissionFailureStillShown) {
  makeStore();
  failWith(LiveFailureCode::audioRoute);
  // An audio route failure is not a matter of permission, so no address is opened and no wait
  // begins.
  onMain([&] { store->openSystemAudioSettings(true); });
  EXPECT_THAT(opener->requests, IsEmpty());
  EXPECT_FALSE(store->systemAudioPermissionRecovery().isWaitingForSettingsReturn);

  publish(failure(LiveFailureCode::permission));
  onMain([&] { store->openSystemAudioSettings(true); });
  // The wait has begun by now. An off snapshot without a code replaces the failure, so the
  // activation clears the flag but submits nothing.
  publish(snapshotIn(LivePhase::off));  // the failure went away meanwhile
  const std::size_t before = applies();
  becomeActive();
  EXPECT_FALSE(store->systemAudioPermissionRecovery().isWaitingForSettingsReturn);
  EXPECT_EQ(applies(), before);
}

// Covers three ways in which the wait ends without an activation: a failed open, a retry from the
// popover and a store that has no opener.
TEST_F(Recovery, AFailedOpenAndThePopoversRetryEndTheWait) {
  makeStore();
  failWith(LiveFailureCode::permission);
  // No handler for the address here: the open fails and the wait ends.
  onMain([&] { store->openSystemAudioSettings(true); });
  // Reports the open as failed, which alone ends the wait; the activation that follows then finds
  // nothing to retry.
  onMain([&] { opener->complete(false); });
  EXPECT_FALSE(store->systemAudioPermissionRecovery().isWaitingForSettingsReturn);
  std::size_t before = applies();
  becomeActive();
  EXPECT_EQ(applies(), before);

  // The popover's retry clears the flag first, so the later activation does not retry again.
  onMain([&] { store->openSystemAudioSettings(true); });
  onMain([&] {
    store->setSystemAudioPermissionRecovery({});
    store->requestRetry("Live retry requested", "retry-live");
  });
  // Taken after the popover's retry, so its own submission is included and a change could only
  // come from the activation.
  before = applies();
  EXPECT_EQ(telemetry->breadcrumbs().back(),
            (fakes::Breadcrumb{"user.action", "Live retry requested", {{"operation", "retry-live"}}}));
  becomeActive();
  EXPECT_EQ(applies(), before);

  // Without an opener at all, the open counts as failed.
  onMain([&] { store.reset(); });
  // The opener is handed over in makeStore(), so doing without it takes a new store; the old one
  // is destroyed first.
  opener.reset();
  makeStore();
  failWith(LiveFailureCode::permission);
  onMain([&] { store->openSystemAudioSettings(true); });
  // Nothing completes the request here: the wait is already over when the turn ends.
  EXPECT_FALSE(store->systemAudioPermissionRecovery().isWaitingForSettingsReturn);
}

}  // namespace
}  // namespace marlo
