// The session tracker: phases as a table, continuity events as a table, the summary and its
// metrics, durations on a clock that steps back, backend classes and capped counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "Analytics/LiveAnalyticsSessionTracker.h"

using namespace marlo;
using namespace std::chrono;
using Time = foundation::WallTime;

namespace {

// A fixed origin. The tests pass times as offsets from it, so the expected durations do not depend
// on when or how fast they run.
const Time kStart = Time(seconds(1'767'225'600));

// Goes through std::string because a bare character pointer can also convert to bool, which is
// another kind of value that properties hold.
LiveAnalyticsValue text(const char* s) { return std::string(s); }
LiveAnalyticsValue integer(std::int64_t i) { return i; }

// The model here differs from the "karaoke" of the session start. Events are expected to say
// "karaoke", which shows that model_id comes from the session and not from the snapshot. Metrics
// stay unset, and the summary test relies on that.
LiveSnapshot snapshot(LivePhase phase, std::optional<std::string> backend = std::nullopt) {
  LiveSnapshot s;
  s.phase = phase;
  s.modelID = "medium";
  s.backend = std::move(backend);
  return s;
}

// The latency serves as a tag: tests give each snapshot its own number and later read it back to
// learn which snapshot was kept. The other metrics are the same each time.
LiveSnapshot withMetrics(LivePhase phase, double latency) {
  auto s = snapshot(phase, "Sonarvelle CPU");
  s.estimatedTotalLatencyMs = latency;
  s.inferenceMs = 11.5;
  s.inferenceP99Ms = 20.25;
  s.droppedInputFrames = 3;
  s.missingFrames = 4;
  return s;
}

// What the store hands the tracker factory when it begins a session.
LiveAnalyticsSessionStart start() {
  LiveAnalyticsSessionStart st;
  st.sessionID = "5a0b6c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d";
  st.startedAt = kStart;
  st.modelID = "karaoke";
  st.mix.finalMasterGain = 0.8f;
  st.mix.finalMutedStems = {LiveStem::instrumental};
  // Copies sessionID and modelID, so both must be set before this statement or the event would
  // disagree with the session it starts.
  st.startEvent = {LiveAnalyticsEventName::sessionStart,
                   {{"session_id", st.sessionID},
                    {"model_id", st.modelID},
                    {"output_mode", text("follow_system")},
                    {"pitch_shift_semitones", integer(0)},
                    {"start_reason", text("autostart")}}};
  return st;
}

LiveAnalyticsSessionTracker tracker() { return LiveAnalyticsSessionTracker(start()); }

LiveContinuityEvent continuity(LiveContinuityEventKind kind, int id, LiveContinuityReason reason) {
  LiveContinuityEvent e;
  // The id fills the first byte and the rest are zero, so small distinct ids give distinct event
  // IDs. The cast keeps eight bits, so 1 and 257 would be the same event.
  e.eventID = foundation::Uuid(std::array<std::uint8_t, 16>{static_cast<std::uint8_t>(id)});
  // Written in capitals on purpose: the events are expected to carry the incident ID in lower
  // case. All events made here share this one incident, so they differ by event ID and not by
  // incident.
  e.incidentID = *foundation::Uuid::parse("ABCDEF01-2345-4678-9ABC-DEF012345678");
  e.kind = kind;
  e.reason = reason;
  return e;
}

}  // namespace

TEST(LiveAnalyticsSessionTracker, FactoryMakesATrackerOfTheSessionStart) {
  const auto made = LiveAnalyticsSessionTracker::factory()(start());
  ASSERT_TRUE(made);
  // start() builds equal values on each call, so a second call can serve as the expected value.
  EXPECT_EQ(made->startEvent(), start().startEvent);
  EXPECT_EQ(made->mix(), start().mix);
  EXPECT_FALSE(made->didReachLive());
  EXPECT_FALSE(made->didFinish());
}

TEST(LiveAnalyticsSessionTracker, PhaseSequences) {
  using P = LivePhase;
  struct Case {
    const char* name;
    std::vector<P> phases;
    std::int64_t recoveries;
    int readyAt;         // index of the snapshot that returned session_ready, -1 for none
    int latestActiveAt;  // index of the snapshot kept as latest active, -1 for none
  };
  // A recovery is the step from live to recovering. The first row takes it at indexes 4 and 6,
  // hence 2; the second row enters recovering from buffering, hence 0. The latest active snapshot
  // follows buffering, live and recovering, but stopping and off leave it alone, so the third row
  // ends with index 1.
  const Case cases[] = {
      {"two recoveries", {P::off, P::checking, P::buffering, P::live, P::recovering, P::live, P::recovering}, 2, 3, 6},
      {"recovering after buffering counts nothing", {P::checking, P::buffering, P::recovering}, 0, -1, 2},
      {"off and stopping keep the last active one", {P::ready, P::live, P::stopping, P::off}, 0, 1, 1},
      {"ready is returned once", {P::live, P::live, P::buffering, P::live}, 0, 0, 3},
      {"nothing active", {P::off, P::stopping}, 0, -1, -1},
  };
  for (const auto& c : cases) {
    auto t = tracker();
    int readyAt = -1;
    std::vector<LiveSnapshot> sent;
    for (std::size_t i = 0; i < c.phases.size(); ++i) {
      // The latency encodes the index, so a kept value of 106 means that the snapshot at index 6
      // was stored.
      auto s = withMetrics(c.phases[i], 100.0 + static_cast<double>(i));
      sent.push_back(s);
      if (const auto e = t.observe(s, kStart + seconds(static_cast<int>(i)))) {
        EXPECT_EQ(e->name, LiveAnalyticsEventName::sessionReady) << c.name;
        EXPECT_EQ(readyAt, -1) << c.name << ": ready returned twice";
        readyAt = static_cast<int>(i);
      }
    }
    EXPECT_EQ(t.recoveryCount(), c.recoveries) << c.name;
    EXPECT_EQ(readyAt, c.readyAt) << c.name;
    EXPECT_EQ(t.lastPhase(), c.phases.back()) << c.name;
    // Stops the test on a mismatch, because the index below is cast to an unsigned type and must
    // not be -1.
    ASSERT_EQ(t.latestActiveSnapshot().has_value(), c.latestActiveAt >= 0) << c.name;
    if (t.latestActiveSnapshot()) {
      EXPECT_EQ(t.latestActiveSnapshot()->estimatedTotalLatencyMs,
                sent[static_cast<std::size_t>(c.latestActiveAt)].estimatedTotalLatencyMs)
          << c.name;
    }
  }
}

TEST(LiveAnalyticsSessionTracker, ReadyCarriesStartupTimeAndMetricsAndNeverFollowsFinish) {
  auto t = tracker();
  // The start-up time runs from the session's start to the first live snapshot: 1,234 ms and 500
  // µs, which rounds to 1,235.
  const auto ready = t.observe(withMetrics(LivePhase::live, 42.0), kStart + milliseconds(1'234) + microseconds(500));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->properties, (LiveAnalyticsProperties{{"session_id", text("5a0b6c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d")},
                                                        {"model_id", text("karaoke")},
                                                        {"startup_duration_ms", integer(1'235)},  // half away from zero
                                                        {"backend", text("cpu")},
                                                        {"estimated_total_latency_ms", 42.0},
                                                        {"inference_ms", 11.5},
                                                        {"inference_p99_ms", 20.25},
                                                        {"dropped_input_frames", integer(3)},
                                                        {"missing_frames", integer(4)}}));
  EXPECT_TRUE(t.didReachLive());

  // Finishing comes before the first live snapshot here. The tracker then neither returns ready
  // nor counts the session as having reached live.
  auto late = tracker();
  ASSERT_TRUE(late.finish(snapshot(LivePhase::off), kStart));
  EXPECT_FALSE(late.observe(snapshot(LivePhase::live), kStart + seconds(1)));
  EXPECT_FALSE(late.didReachLive());
  // The phase is still recorded after the finish, although the snapshot has no other visible
  // effect.
  EXPECT_EQ(late.lastPhase(), LivePhase::live);
}

TEST(LiveAnalyticsSessionTracker, ContinuityEvents) {
  using K = LiveContinuityEventKind;
  using R = LiveContinuityReason;
  using T = LiveRealtimeCapacityFailureTrigger;
  struct Case {
    LiveContinuityEvent event;
    LiveAnalyticsEventName name;
    LiveAnalyticsProperties expected;  // besides base, incident_id, phase and metrics
  };
  // Takes the event by value, so setting the two optional fields changes a copy. An empty optional
  // must lead to a missing property, not to a zero or an empty text.
  auto with = [](LiveContinuityEvent e, std::optional<std::int64_t> duration, std::optional<T> trigger) {
    e.durationMilliseconds = duration;
    e.failureTrigger = trigger;
    return e;
  };
  // Several reasons fold into one category: a route change, an output reset, an underrun and a
  // stalled heartbeat all become audio_route. The last two rows differ in the duration alone, and
  // the second of them must lack recovery_duration_ms.
  const Case cases[] = {
      {continuity(K::interrupted, 1, R::audioRouteChanged), LiveAnalyticsEventName::playbackInterrupted,
       {{"interruption_reason", text("audio_route_changed")}, {"cause_category", text("audio_route")}}},
      {continuity(K::interrupted, 2, R::captureDiscontinuity), LiveAnalyticsEventName::playbackInterrupted,
       {{"interruption_reason", text("capture_discontinuity")}, {"cause_category", text("capture")}}},
      {continuity(K::interrupted, 3, R::missingSeparatedOutput), LiveAnalyticsEventName::playbackInterrupted,
       {{"interruption_reason", text("missing_separated_output")}, {"cause_category", text("separation_output")}}},
      {continuity(K::interrupted, 4, R::outputGenerationReset), LiveAnalyticsEventName::playbackInterrupted,
       {{"interruption_reason", text("output_generation_reset")}, {"cause_category", text("audio_route")}}},
      {continuity(K::interrupted, 5, R::outputUnderrun), LiveAnalyticsEventName::playbackInterrupted,
       {{"interruption_reason", text("output_underrun")}, {"cause_category", text("audio_route")}}},
      {continuity(K::interrupted, 6, R::performanceIncompatible), LiveAnalyticsEventName::playbackInterrupted,
       {{"interruption_reason", text("performance_incompatible")}, {"cause_category", text("compute_capacity")}}},
      {continuity(K::interrupted, 7, R::renderHeartbeatStalled), LiveAnalyticsEventName::playbackInterrupted,
       {{"interruption_reason", text("render_heartbeat_stalled")}, {"cause_category", text("audio_route")}}},
      {with(continuity(K::recovered, 8, R::outputUnderrun), 750, {}), LiveAnalyticsEventName::playbackRecovered,
       {{"interruption_reason", text("output_underrun")}, {"cause_category", text("audio_route")},
        {"recovery_duration_ms", integer(750)}}},
      {continuity(K::recovered, 9, R::outputUnderrun), LiveAnalyticsEventName::playbackRecovered,
       {{"interruption_reason", text("output_underrun")}, {"cause_category", text("audio_route")}}},
  };
  for (const auto& c : cases) {
    // A new tracker for each row, so the active snapshot checked at the end can come from this
    // call alone.
    auto t = tracker();
    auto s = withMetrics(LivePhase::recovering, 50.0);
    s.chunkMode = "chunk16X";
    s.inferenceBudgetMs = 30.0;
    s.maximumInferenceMs = 28.5;
    const auto e = t.observeContinuity(c.event, s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, c.name);
    LiveAnalyticsProperties expected{{"session_id", text("5a0b6c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d")},
                                     {"model_id", text("karaoke")},
                                     {"incident_id", text("abcdef01-2345-4678-9abc-def012345678")},
                                     {"phase", text("recovering")},
                                     {"chunk_mode", text("chunk16X")},
                                     {"inference_budget_ms", 30.0},
                                     {"inference_max_ms", 28.5},
                                     {"backend", text("cpu")},
                                     {"estimated_total_latency_ms", 50.0},
                                     {"inference_ms", 11.5},
                                     {"inference_p99_ms", 20.25},
                                     {"dropped_input_frames", integer(3)},
                                     {"missing_frames", integer(4)}};
    // merge moves entries out of its source, and the table is const, so it is given a temporary
    // copy. It would skip a key that is already present, so a row must not repeat one of the
    // common keys above.
    expected.merge(LiveAnalyticsProperties(c.expected));
    EXPECT_EQ(e->properties, expected) << rawValue(c.name);
    // A continuity event stores its snapshot as the latest active one too, without a call to
    // observe.
    EXPECT_TRUE(t.latestActiveSnapshot());
  }

  // Capacity failures: every trigger, and none.
  const std::pair<std::optional<T>, const char*> triggers[] = {
      {T::startupCalibration, "startup_calibration"}, {T::deadlineMisses, "deadline_misses"},
      {T::growingBacklog, "growing_backlog"},         {T::missingOutput, "missing_output"},
      {T::sustainedP99, "sustained_p99"},             {T::unknown, "unknown"},
      {std::nullopt, nullptr},
  };
  // The null text marks the row without a trigger, where the key must be absent. "unknown" is a
  // trigger of its own and is sent.
  for (const auto& [trigger, raw] : triggers) {
    auto t = tracker();
    const auto e = t.observeContinuity(with(continuity(K::realtimeCapacityFailed, 1, R::performanceIncompatible), {}, trigger),
                                       snapshot(LivePhase::checking));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, LiveAnalyticsEventName::realtimeCapacityFailed);
    // The stage is the phase of the snapshot passed along with the event, here checking.
    EXPECT_EQ(e->properties.at("failure_stage"), text("checking"));
    EXPECT_EQ(e->properties.contains("failure_trigger"), raw != nullptr);
    if (raw) {
      EXPECT_EQ(e->properties.at("failure_trigger"), text(raw));
    }
    // This snapshot has neither a chunk mode nor a backend, so those keys are left out and not
    // sent with a placeholder.
    EXPECT_FALSE(e->properties.contains("chunk_mode"));
    EXPECT_FALSE(e->properties.contains("backend"));
  }
}

TEST(LiveAnalyticsSessionTracker, RepeatedOrLateContinuityEventsReturnNothing) {
  auto t = tracker();
  const auto first = continuity(LiveContinuityEventKind::interrupted, 1, LiveContinuityReason::outputUnderrun);
  ASSERT_TRUE(t.observeContinuity(first, withMetrics(LivePhase::live, 1.0)));
  // Repeats are recognised by event ID. The different phase and latency of the second snapshot do
  // not make it a new event.
  EXPECT_FALSE(t.observeContinuity(first, withMetrics(LivePhase::recovering, 2.0)));
  EXPECT_EQ(t.latestActiveSnapshot()->estimatedTotalLatencyMs, 1.0);  // the repeat touched nothing

  ASSERT_TRUE(t.finish(snapshot(LivePhase::off), kStart));
  // The new ID rules out the repeat check, so it is the finished session that turns this event
  // away. Its ID must not be recorded as captured either.
  const auto late = continuity(LiveContinuityEventKind::recovered, 2, LiveContinuityReason::outputUnderrun);
  EXPECT_FALSE(t.observeContinuity(late, snapshot(LivePhase::live)));
  EXPECT_FALSE(t.capturedContinuityEventIDs().contains(late.eventID));
}

TEST(LiveAnalyticsSessionTracker, SummaryTakesMetricsFromTheRightSnapshotOnce) {
  auto t = tracker();
  // The summary's times follow from these offsets. The total runs from 0 to 10 s, giving 10,000
  // ms. The live time runs from the first live snapshot at 2 s to the finish at 10 s, giving 8,000
  // ms, with recovering and stopping included. The one step from live to recovering gives a
  // recovery count of 1.
  t.observe(withMetrics(LivePhase::buffering, 10.0), kStart + seconds(1));
  t.observe(withMetrics(LivePhase::live, 20.0), kStart + seconds(2));
  t.observe(withMetrics(LivePhase::recovering, 30.0), kStart + seconds(3));
  t.observe(snapshot(LivePhase::stopping), kStart + seconds(4));
  // Two changed stems and the pitch shift add up to the 3 changed controls of the summary.
  // Assigning finalMutedStems replaces the set from the session start, so two stems count as
  // muted.
  t.mix().changedStemControls = {LiveStem::vocals, LiveStem::bass};
  t.mix().didChangePitchShift = true;
  t.mix().finalMutedStems = {LiveStem::instrumental, LiveStem::drums};

  const auto summary = t.finish(snapshot(LivePhase::off), kStart + seconds(10));
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (LiveAnalyticsProperties{{"session_id", text("5a0b6c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d")},
                                               {"model_id", text("karaoke")},
                                               {"did_reach_live", true},
                                               {"total_duration_ms", integer(10'000)},
                                               {"live_duration_ms", integer(8'000)},
                                               {"recovery_count", integer(1)},
                                               {"mixer_controls_changed_count", integer(3)},
                                               {"master_muted", false},
                                               {"muted_stem_count", integer(2)},
                                               {"vocals_muted", false},
                                               {"drums_muted", true},
                                               {"bass_muted", false},
                                               {"other_muted", false},
                                               {"output_changed", false},
                                               {"output_mode", text("follow_system")},
                                               {"pitch_shift_changed", true},
                                               {"pitch_shift_final_semitones", integer(0)},
                                               // from the last active snapshot: the off one has none
                                               {"backend", text("cpu")},
                                               {"estimated_total_latency_ms", 30.0},
                                               {"inference_ms", 11.5},
                                               {"inference_p99_ms", 20.25},
                                               {"dropped_input_frames", integer(3)},
                                               {"missing_frames", integer(4)}}));
  // The summary is handed out once; a second finish returns nothing, even with a later time.
  EXPECT_FALSE(t.finish(snapshot(LivePhase::off), kStart + seconds(11)));

  // A final snapshot with any metric is used itself; without an active one the given one is.
  auto own = tracker();
  own.observe(withMetrics(LivePhase::live, 20.0), kStart);
  auto final = snapshot(LivePhase::off);
  // A single non-zero counter is enough to make the final snapshot the source. The result is its 9
  // and not the 4 of the earlier live snapshot.
  final.missingFrames = 9;
  EXPECT_EQ(own.finish(final, kStart)->at("missing_frames"), integer(9));
  EXPECT_FALSE(own.finish(final, kStart));
  // This session was never observed, so there is no active snapshot to fall back on. The summary
  // then shows how missing metrics differ: the backend is left out, while the frame counters are
  // sent as 0.
  auto never = tracker();
  const auto s = never.finish(snapshot(LivePhase::off), kStart + seconds(5));
  EXPECT_EQ(s->at("did_reach_live"), LiveAnalyticsValue(false));
  EXPECT_EQ(s->at("live_duration_ms"), integer(0));
  EXPECT_EQ(s->at("muted_stem_count"), integer(1));  // the muted instrumental counts
  EXPECT_FALSE(s->contains("instrumental_muted"));
  EXPECT_FALSE(s->contains("backend"));
  EXPECT_EQ(s->at("dropped_input_frames"), integer(0));
}

TEST(LiveAnalyticsSessionTracker, DurationsNeverGoBelowZeroAndCountersAreCapped) {
  auto t = tracker();
  const auto ready = t.observe(snapshot(LivePhase::live), kStart - seconds(3));  // the clock stepped back
  EXPECT_EQ(ready->properties.at("startup_duration_ms"), integer(0));
  // The final clock reads 10 s before the start and 7 s before the live snapshot, so both
  // differences are negative and become 0.
  auto s = snapshot(LivePhase::off);
  s.droppedInputFrames = std::numeric_limits<std::uint64_t>::max();
  // The property is a signed 64-bit integer whose largest value is 2^63 - 1. This counter is one
  // above that, the smallest that needs the cap; without it the conversion would turn negative.
  s.missingFrames = (std::uint64_t{1} << 63);
  const auto summary = t.finish(s, kStart - seconds(10));
  EXPECT_EQ(summary->at("total_duration_ms"), integer(0));
  EXPECT_EQ(summary->at("live_duration_ms"), integer(0));
  EXPECT_EQ(summary->at("dropped_input_frames"), integer(9'223'372'036'854'775'807));
  EXPECT_EQ(summary->at("missing_frames"), integer(9'223'372'036'854'775'807));
  // The rounding edge: 499 µs is below half a millisecond and gives 0, while 500 µs is exactly
  // half and goes up to 1.
  EXPECT_EQ(LiveAnalyticsSessionTracker::durationMilliseconds(kStart, kStart + microseconds(499)), 0);
  EXPECT_EQ(LiveAnalyticsSessionTracker::durationMilliseconds(kStart, kStart + microseconds(500)), 1);
}

TEST(LiveAnalyticsBackend, ClassifiesBackendNames) {
  // Matching ignores case and looks for whole words: "cpu-fallback" is cpu because the hyphen ends
  // the word, but "cpus" and "plane", which contains "ane", are unknown. Precedence matters where
  // a name fits two classes: the Neural Engine wins over Core ML, and Core ML wins over the GPU or
  // CPU named beside it.
  const std::pair<const char*, const char*> cases[] = {
      {"CoreML Neural Engine", "apple_neural_engine"}, {"ANE", "apple_neural_engine"},
      {"CoreML GPU", "core_ml"},                        {"CoreML CPU", "core_ml"},
      {"Core ML", "core_ml"},                           {"Metal", "gpu"},
      {"MPS graph", "gpu"},                             {"gpu", "gpu"},
      {"Sonarvelle CPU", "cpu"},                        {"cpu-fallback", "cpu"},
      {"cpus", "unknown"},                              {"plane", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [name, raw] : cases) EXPECT_EQ(rawValue(classifyLiveAnalyticsBackend(name)), raw) << name;
}
