/*
 * Follows one Live session and condenses its snapshots and continuity events into analytics
 * events. observe() needs the snapshots in the order they happened, because it counts recoveries
 * by comparing neighbouring phases; it also gives the ready event at the first live phase.
 * observeContinuity() builds one event per new event id, and finish() closes the session and
 * returns the summary once, as bare properties without an event name or end reason. All three
 * share the latest active snapshot and the finished flag without a lock, so calls must not
 * overlap.
 */
#include "Analytics/LiveAnalyticsSessionTracker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "foundation/text.h"

namespace marlo {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::string lowercaseUuid(const foundation::Uuid& id) { return foundation::lowercasedRoot(id.string()); }

// The counters have no absent state, so zero counts as no metric. The other values count as soon
// as they are present, even when they hold 0. finish() uses this to choose its snapshot.
bool hasMetrics(const LiveSnapshot& s) {
  return s.backend || s.estimatedTotalLatencyMs || s.inferenceMs || s.inferenceP99Ms || s.droppedInputFrames != 0 ||
         s.missingFrames != 0;
}

// Writes the snapshot's metrics into `p`; a metric the snapshot lacks is removed.
void appendSnapshotMetrics(const LiveSnapshot& s, LiveAnalyticsProperties& p) {
  auto setOrErase = [&](const char* key, const auto& value) {
    if (value) {
      p.insert_or_assign(key, LiveAnalyticsValue(*value));
    } else {
      p.erase(key);
    }
  };
  if (s.backend) {
    // The backend's name is free text, so only the class it falls into is written.
    p.insert_or_assign("backend", std::string(rawValue(classifyLiveAnalyticsBackend(*s.backend))));
  } else {
    p.erase("backend");
  }
  setOrErase("estimated_total_latency_ms", s.estimatedTotalLatencyMs);
  setOrErase("inference_ms", s.inferenceMs);
  setOrErase("inference_p99_ms", s.inferenceP99Ms);
  // Unlike the optional metrics, both counters are written even when they are 0.
  p.insert_or_assign("dropped_input_frames", LiveAnalyticsSessionTracker::cappedCounter(s.droppedInputFrames));
  p.insert_or_assign("missing_frames", LiveAnalyticsSessionTracker::cappedCounter(s.missingFrames));
}

std::string text(std::string_view s) { return std::string(s); }

}  // namespace

// Sorts a free-text backend name into a fixed class. Short words must match a whole token, because
// they also occur inside others: "plane" contains "ane" but is a token of its own, so it gives
// unknown. Longer names are searched for anywhere in the lower-cased text.
LiveAnalyticsBackend classifyLiveAnalyticsBackend(std::string_view name) {
  const std::string lower = foundation::lowercasedRoot(name);
  std::vector<std::string> tokens;
  std::u32string current;
  for (const char32_t c : foundation::decodeUtf8(lower)) {
    if (foundation::isLetterMarkOrNumber(c)) {
      current.push_back(c);
    } else if (!current.empty()) {
      tokens.push_back(foundation::encodeUtf8(current));
      current.clear();
    }
  }
  // Stores the last token, which no separator follows; without this, plain "cpu" would give no
  // token and come out as unknown.
  if (!current.empty()) tokens.push_back(foundation::encodeUtf8(current));
  auto hasToken = [&](std::string_view t) { return std::find(tokens.begin(), tokens.end(), t) != tokens.end(); };
  auto contains = [&](std::string_view s) { return lower.find(s) != std::string::npos; };

  // The order of the tests settles mixed names: "CoreML (CPU + GPU)" gives coreML, and "CPU/GPU"
  // gives gpu.
  if (contains("neural engine") || hasToken("ane")) return LiveAnalyticsBackend::appleNeuralEngine;
  if (contains("coreml") || contains("core ml")) return LiveAnalyticsBackend::coreML;
  if (contains("metal") || hasToken("mps") || hasToken("gpu")) return LiveAnalyticsBackend::gpu;
  if (hasToken("cpu")) return LiveAnalyticsBackend::cpu;
  return LiveAnalyticsBackend::unknown;
}

LiveAnalyticsSessionTracker::LiveAnalyticsSessionTracker(LiveAnalyticsSessionStart start) : start_(std::move(start)) {}

// A tracker serves one session, since its ready and finished flags are never cleared. Each call of
// the factory makes a fresh one.
LiveAnalyticsSessionTrackerFactory LiveAnalyticsSessionTracker::factory() {
  return [](LiveAnalyticsSessionStart start) -> std::unique_ptr<LiveAnalyticsSessionTracking> {
    return std::make_unique<LiveAnalyticsSessionTracker>(std::move(start));
  };
}

std::int64_t LiveAnalyticsSessionTracker::durationMilliseconds(Time from, Time to) {
  const double ms = std::chrono::duration<double, std::milli>(to - from).count();
  // An end at or before the start gives 0, so no negative duration is reported.
  if (!(ms > 0)) return 0;
  // llround() has no defined result beyond the 64-bit range, so the cap comes first; 9.2e18 lies
  // just below 2^63, about 9.223e18. Below the cap, 1499.6 ms becomes 1500.
  if (ms >= 9.2e18) return kInt64Max;
  return std::max<std::int64_t>(0, std::llround(ms));
}

// A plain cast of 2^63 or more would turn negative, so such counts stop at 2^63 - 1.
std::int64_t LiveAnalyticsSessionTracker::cappedCounter(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(value);
}

LiveAnalyticsProperties LiveAnalyticsSessionTracker::baseProperties() const {
  return {{"session_id", start_.sessionID}, {"model_id", start_.modelID}};
}

std::optional<LiveAnalyticsEvent> LiveAnalyticsSessionTracker::observe(const LiveSnapshot& snapshot, Time at) {
  if (isActiveAnalyticsPhase(snapshot.phase)) {
    // Counts the step from live to recovering and not each recovering snapshot: live, recovering,
    // recovering, live, recovering adds 2.
    if (snapshot.phase == LivePhase::recovering && lastPhase_ == LivePhase::live && recoveryCount_ < kInt64Max)
      ++recoveryCount_;
    latestActiveSnapshot_ = snapshot;
  }
  // Set for inactive phases too, and only after the comparison above, which needs the phase before
  // this one.
  lastPhase_ = snapshot.phase;
  // Only the ready event is limited to once. The bookkeeping above still runs for later snapshots.
  if (snapshot.phase != LivePhase::live || didEmitReady_ || didFinish_) return std::nullopt;
  didEmitReady_ = true;
  // Never moved by a later return to live, so the live duration in finish() runs from the first
  // live moment and includes the recoveries.
  liveAt_ = at;
  auto p = baseProperties();
  p.emplace("startup_duration_ms", durationMilliseconds(start_.startedAt, at));
  appendSnapshotMetrics(snapshot, p);
  return LiveAnalyticsEvent{LiveAnalyticsEventName::sessionReady, std::move(p)};
}

std::optional<LiveAnalyticsEvent> LiveAnalyticsSessionTracker::observeContinuity(const LiveContinuityEvent& event,
                                                                                 const LiveSnapshot& snapshot) {
  if (didFinish_) return std::nullopt;
  // The insertion fails for an id already seen, so an event delivered twice is reported once.
  if (!capturedContinuityEventIDs_.insert(event.eventID).second) return std::nullopt;
  // Kept as a fallback for finish(). The last phase and the recovery count are left alone here;
  // they follow observe() only.
  if (isActiveAnalyticsPhase(snapshot.phase)) latestActiveSnapshot_ = snapshot;

  auto p = baseProperties();
  p.emplace("incident_id", lowercaseUuid(event.incidentID));
  p.emplace("interruption_reason", text(rawValue(event.reason)));
  p.emplace("cause_category", text(causeCategory(event.reason)));
  p.emplace("phase", text(rawValue(snapshot.phase)));
  // Values the snapshot lacks are left out, so a reader can tell unknown from zero.
  if (snapshot.chunkMode) p.emplace("chunk_mode", *snapshot.chunkMode);
  if (snapshot.inferenceBudgetMs) p.emplace("inference_budget_ms", *snapshot.inferenceBudgetMs);
  if (snapshot.maximumInferenceMs) p.emplace("inference_max_ms", *snapshot.maximumInferenceMs);
  appendSnapshotMetrics(snapshot, p);

  switch (event.kind) {
    case LiveContinuityEventKind::interrupted:
      return LiveAnalyticsEvent{LiveAnalyticsEventName::playbackInterrupted, std::move(p)};
    case LiveContinuityEventKind::recovered:
      if (event.durationMilliseconds) p.emplace("recovery_duration_ms", *event.durationMilliseconds);
      return LiveAnalyticsEvent{LiveAnalyticsEventName::playbackRecovered, std::move(p)};
    case LiveContinuityEventKind::realtimeCapacityFailed:
      p.emplace("failure_stage", text(rawValue(snapshot.phase)));
      if (event.failureTrigger) p.emplace("failure_trigger", text(rawValue(*event.failureTrigger)));
      return LiveAnalyticsEvent{LiveAnalyticsEventName::realtimeCapacityFailed, std::move(p)};
  }
  // Reached only by a kind outside the three cases; its event id is used up by then.
  return std::nullopt;
}

std::optional<LiveAnalyticsProperties> LiveAnalyticsSessionTracker::finish(const LiveSnapshot& snapshot, Time at) {
  if (didFinish_) return std::nullopt;
  // Set before anything is built: from here on a second finish() gives nothing, and neither
  // observing method gives another event.
  didFinish_ = true;

  const auto& mix = start_.mix;
  auto p = baseProperties();
  p.emplace("did_reach_live", didReachLive());
  p.emplace("total_duration_ms", durationMilliseconds(start_.startedAt, at));
  // A session that never became live reports 0 here, with did_reach_live telling it apart from a
  // very short one.
  p.emplace("live_duration_ms", liveAt_ ? durationMilliseconds(*liveAt_, at) : std::int64_t{0});
  p.emplace("recovery_count", recoveryCount_);
  // Two changed stem controls and a pitch change make 3. A changed output is not counted; it has
  // its own property.
  const auto changed = static_cast<std::int64_t>(mix.changedStemControls.size()) +
                       (mix.didChangeMasterControl ? 1 : 0) + (mix.didChangePitchShift ? 1 : 0);
  p.emplace("mixer_controls_changed_count", changed);
  p.emplace("master_muted", mix.finalMasterMuted);
  p.emplace("muted_stem_count", static_cast<std::int64_t>(mix.finalMutedStems.size()));
  for (const LiveStem stem : {LiveStem::vocals, LiveStem::drums, LiveStem::bass, LiveStem::other})
    p.emplace(std::string(rawValue(stem)) + "_muted", mix.finalMutedStems.contains(stem));
  p.emplace("output_changed", mix.didChangeOutput);
  p.emplace("output_mode", mix.outputMode);
  p.emplace("pitch_shift_changed", mix.didChangePitchShift);
  p.emplace("pitch_shift_final_semitones", mix.finalPitchShiftSemitones);

  const LiveSnapshot* source = &snapshot;
  // The choice is all or nothing. One dropped frame makes the final snapshot the source, and
  // latency values it lacks are then left out, not filled in from the earlier one. Only a final
  // snapshot without metrics gives way to the latest active one.
  if (!hasMetrics(snapshot) && latestActiveSnapshot_) source = &*latestActiveSnapshot_;
  appendSnapshotMetrics(*source, p);
  return p;
}

}  // namespace marlo
