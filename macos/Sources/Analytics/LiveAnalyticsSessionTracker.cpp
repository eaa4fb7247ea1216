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
    p.insert_or_assign("backend", std::string(rawValue(classifyLiveAnalyticsBackend(*s.backend))));
  } else {
    p.erase("backend");
  }
  setOrErase("estimated_total_latency_ms", s.estimatedTotalLatencyMs);
  setOrErase("inference_ms", s.inferenceMs);
  setOrErase("inference_p99_ms", s.inferenceP99Ms);
  p.insert_or_assign("dropped_input_frames", LiveAnalyticsSessionTracker::cappedCounter(s.droppedInputFrames));
  p.insert_or_assign("missing_frames", LiveAnalyticsSessionTracker::cappedCounter(s.missingFrames));
}

std::string text(std::string_view s) { return std::string(s); }

}  // namespace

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
  if (!current.empty()) tokens.push_back(foundation::encodeUtf8(current));
  auto hasToken = [&](std::string_view t) { return std::find(tokens.begin(), tokens.end(), t) != tokens.end(); };
  auto contains = [&](std::string_view s) { return lower.find(s) != std::string::npos; };

  if (contains("neural engine") || hasToken("ane")) return LiveAnalyticsBackend::appleNeuralEngine;
  if (contains("coreml") || contains("core ml")) return LiveAnalyticsBackend::coreML;
  if (contains("metal") || hasToken("mps") || hasToken("gpu")) return LiveAnalyticsBackend::gpu;
  if (hasToken("cpu")) return LiveAnalyticsBackend::cpu;
  return LiveAnalyticsBackend::unknown;
}

LiveAnalyticsSessionTracker::LiveAnalyticsSessionTracker(LiveAnalyticsEvent startEvent_, std::string sessionID_,
                                                         Time startedAt_, std::string modelID_, float masterGain,
                                                         bool masterMuted, LiveStemGains stemGains,
                                                         std::set<LiveStem> mutedStems,
                                                         std::int64_t pitchShiftSemitones)
    : startEvent(std::move(startEvent_)),
      sessionID(std::move(sessionID_)),
      startedAt(startedAt_),
      modelID(std::move(modelID_)),
      finalMasterGain(masterGain),
      finalMasterMuted(masterMuted),
      finalStemGains(std::move(stemGains)),
      finalMutedStems(std::move(mutedStems)),
      finalPitchShiftSemitones(pitchShiftSemitones) {}

LiveAnalyticsSessionTracker LiveAnalyticsSessionTracker::begin(LiveAnalyticsSessionStartReason reason,
                                                               const foundation::Uuid& id, Time now,
                                                               const DesiredLiveState& desired,
                                                               const LiveMixerState& mixer) {
  const std::string sessionID = lowercaseUuid(id);
  std::set<LiveStem> muted;
  for (const auto& [stem, channel] : mixer.stems)
    if (channel.isMuted) muted.insert(stem);
  LiveAnalyticsEvent start{LiveAnalyticsEventName::sessionStart,
                           {{"session_id", sessionID},
                            {"model_id", desired.modelID},
                            {"output_mode", text("follow_system")},
                            {"pitch_shift_semitones", desired.pitchShiftSemitones},
                            {"start_reason", text(rawValue(reason))}}};
  return LiveAnalyticsSessionTracker(std::move(start), sessionID, now, desired.modelID, mixer.master.gain,
                                     mixer.master.isMuted, mixer.stemGains(), std::move(muted),
                                     desired.pitchShiftSemitones);
}

std::int64_t LiveAnalyticsSessionTracker::durationMilliseconds(Time from, Time to) {
  const double ms = std::chrono::duration<double, std::milli>(to - from).count();
  if (!(ms > 0)) return 0;
  if (ms >= 9.2e18) return kInt64Max;
  return std::max<std::int64_t>(0, std::llround(ms));
}

std::int64_t LiveAnalyticsSessionTracker::cappedCounter(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(value);
}

LiveAnalyticsProperties LiveAnalyticsSessionTracker::baseProperties() const {
  return {{"session_id", sessionID}, {"model_id", modelID}};
}

std::optional<LiveAnalyticsEvent> LiveAnalyticsSessionTracker::observe(const LiveSnapshot& snapshot, Time at) {
  if (isActiveAnalyticsPhase(snapshot.phase)) {
    if (snapshot.phase == LivePhase::recovering && lastPhase == LivePhase::live && recoveryCount < kInt64Max)
      ++recoveryCount;
    latestActiveSnapshot = snapshot;
  }
  lastPhase = snapshot.phase;
  if (snapshot.phase != LivePhase::live || didEmitReady || didFinish) return std::nullopt;
  didEmitReady = true;
  liveAt = at;
  auto p = baseProperties();
  p.emplace("startup_duration_ms", durationMilliseconds(startedAt, at));
  appendSnapshotMetrics(snapshot, p);
  return LiveAnalyticsEvent{LiveAnalyticsEventName::sessionReady, std::move(p)};
}

std::optional<LiveAnalyticsEvent> LiveAnalyticsSessionTracker::observeContinuity(const LiveContinuityEvent& event,
                                                                                 const LiveSnapshot& snapshot) {
  if (didFinish) return std::nullopt;
  if (!capturedContinuityEventIDs.insert(event.eventID).second) return std::nullopt;
  if (isActiveAnalyticsPhase(snapshot.phase)) latestActiveSnapshot = snapshot;

  auto p = baseProperties();
  p.emplace("incident_id", lowercaseUuid(event.incidentID));
  p.emplace("interruption_reason", text(rawValue(event.reason)));
  p.emplace("cause_category", text(causeCategory(event.reason)));
  p.emplace("phase", text(rawValue(snapshot.phase)));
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
  return std::nullopt;
}

std::optional<LiveAnalyticsProperties> LiveAnalyticsSessionTracker::finish(const LiveSnapshot& snapshot, Time at) {
  if (didFinish) return std::nullopt;
  didFinish = true;

  auto p = baseProperties();
  p.emplace("did_reach_live", didReachLive());
  p.emplace("total_duration_ms", durationMilliseconds(startedAt, at));
  p.emplace("live_duration_ms", liveAt ? durationMilliseconds(*liveAt, at) : std::int64_t{0});
  p.emplace("recovery_count", recoveryCount);
  const auto changed = static_cast<std::int64_t>(changedStemControls.size()) + (didChangeMasterControl ? 1 : 0) +
                       (didChangePitchShift ? 1 : 0);
  p.emplace("mixer_controls_changed_count", changed);
  p.emplace("master_muted", finalMasterMuted);
  p.emplace("muted_stem_count", static_cast<std::int64_t>(finalMutedStems.size()));
  for (const LiveStem stem : {LiveStem::vocals, LiveStem::drums, LiveStem::bass, LiveStem::other})
    p.emplace(std::string(rawValue(stem)) + "_muted", finalMutedStems.contains(stem));
  p.emplace("output_changed", didChangeOutput);
  p.emplace("output_mode", outputMode);
  p.emplace("pitch_shift_changed", didChangePitchShift);
  p.emplace("pitch_shift_final_semitones", finalPitchShiftSemitones);

  const LiveSnapshot* source = &snapshot;
  if (!hasMetrics(snapshot) && latestActiveSnapshot) source = &*latestActiveSnapshot;
  appendSnapshotMetrics(*source, p);
  return p;
}

}  // namespace marlo
