// Publication, continuity incidents, the telemetry context and chunk-mode learning.
#include "Engine/LiveRoutePolicy.h"
#include "Engine/LiveStemEngine.h"
#include "Support/DecimalText.h"
#include "Support/LiveDiagnostics.h"
#include "Support/LiveTelemetry.h"
#include "Support/LiveTelemetrySanitizer.h"

namespace marlo {

using namespace std::chrono_literals;

namespace {
// Applies only while the phase stays the same, and is checked only when a snapshot is published,
// as no timer runs for it. Publishing at 0 s, 2 s and 5 s in one phase updates the context at 0 s
// and 5 s.
constexpr dispatch::Duration kTelemetryContextRefresh = 5s;
}

// Callers build snapshots without the pitch fields. They are filled in here from the desired state
// and the route, overwriting whatever the caller put there.
void LiveStemEngine::publish(LiveSnapshot snapshot) {
  snapshot.pitchShiftSemitones = desiredState_.pitchShiftSemitones;
  snapshot.pitchShiftProvider = route_->hasPlayback() ? route_->configuredPitchShiftProvider() : std::nullopt;
  const double pitchLatency = route_->configuredPitchShiftLatencyMs();
  // A latency of zero or less is published as absent, not as 0 ms.
  snapshot.pitchShiftLatencyMs = pitchLatency > 0.0 ? std::optional<double>(pitchLatency) : std::nullopt;
  // Stored before anything is sent out, because telemetryContext() and the continuity methods read
  // currentSnapshot_ and must see the state just published.
  currentSnapshot_ = snapshot;
  diagnostics_.write(snapshot);
  const dispatch::Instant now = monotonicNow();
  // The first publication has neither a time nor a phase to compare with and always updates; so
  // does a phase change, however soon it comes.
  if (!lastTelemetryContextUpdate_ || !lastTelemetryPhase_ || snapshot.phase != *lastTelemetryPhase_ ||
      now - *lastTelemetryContextUpdate_ >= kTelemetryContextRefresh) {
    telemetry_.updateEngineContext(snapshot);
    lastTelemetryPhase_ = snapshot.phase;
    lastTelemetryContextUpdate_ = now;
  }
  // Must stay last: the snapshot is moved away here.
  if (snapshotStream_) snapshotStream_->push(std::move(snapshot));
}

// One incident is open at a time. A second reason arriving meanwhile is dropped, so the first
// reason and start time stand until the incident is finished or a stop resets it.
void LiveStemEngine::beginContinuityIncident(LiveContinuityReason reason) {
  const LivePhase phase = currentSnapshot_.phase;
  if (activeContinuityIncident_ || !desiredState_.enabled ||
      !(phase == LivePhase::buffering || phase == LivePhase::live || phase == LivePhase::recovering))
    return;
  activeContinuityIncident_ = ContinuityIncident{uuids_->next(), reason, hostNowNs()};
  // Works on a copy of the current snapshot, so the phase and counters go out unchanged with the
  // event attached.
  LiveSnapshot s = currentSnapshot_;
  // The first id is new for each event; the second names the incident and is repeated by the
  // recovery or capacity failure that follows, which lets them be matched.
  s.continuityEvent = LiveContinuityEvent{uuids_->next(), activeContinuityIncident_->id,
                                          LiveContinuityEventKind::interrupted, reason, std::nullopt, std::nullopt};
  publish(std::move(s));
  breadcrumb("engine.continuity", "Separated playback interrupted",
             telemetryContext("playback-interrupted", {{"interruption_reason", std::string(rawValue(reason))},
                                                       {"cause_category", std::string(causeCategory(reason))}}));
}

void LiveStemEngine::finishContinuityIncident() {
  if (!activeContinuityIncident_) return;
  const ContinuityIncident incident = *activeContinuityIncident_;
  // Closed before publishing; the local copy still supplies the id, reason and start time.
  // stopResources() clears an incident without coming here, so a stop reports no recovery.
  activeContinuityIncident_.reset();
  const std::int64_t duration = LiveEngineRules::durationMilliseconds(incident.startedAtNanoseconds, hostNowNs());
  LiveSnapshot s = currentSnapshot_;
  s.continuityEvent = LiveContinuityEvent{uuids_->next(), incident.id, LiveContinuityEventKind::recovered,
                                          incident.reason, duration, std::nullopt};
  publish(std::move(s));
  breadcrumb("engine.continuity", "Separated playback recovered",
             telemetryContext("playback-recovered", {{"interruption_reason", std::string(rawValue(incident.reason))},
                                                     {"cause_category", std::string(causeCategory(incident.reason))},
                                                     {"recovery_duration_ms", std::to_string(duration)}}));
}

// fail() calls this before it publishes the stopping snapshot, so the event still carries the
// phase in which the failure happened.
void LiveStemEngine::emitRealtimeCapacityFailure(LiveRealtimeCapacityFailureTrigger trigger) {
  LiveSnapshot s = currentSnapshot_;
  // A failure during calibration usually has no interruption before it, so it gets an incident id
  // of its own.
  const foundation::Uuid incident = activeContinuityIncident_ ? activeContinuityIncident_->id : uuids_->next();
  s.continuityEvent = LiveContinuityEvent{uuids_->next(), incident, LiveContinuityEventKind::realtimeCapacityFailed,
                                          LiveContinuityReason::performanceIncompatible, std::nullopt, trigger};
  publish(std::move(s));
}

// Values that are not known leave their key out instead of sending a blank. stopResources() and
// fail() build their context before resetting device_ and chunkSessionPolicy_, otherwise those
// keys would be lost.
LiveTelemetryContext LiveStemEngine::telemetryContext(const std::string& operation,
                                                      const LiveTelemetryContext& additions) const {
  const LiveSnapshot& s = currentSnapshot_;
  LiveTelemetryContext c;
  c["app_phase"] = std::string(rawValue(s.phase));
  c["component"] = "engine";
  c["model_id"] = desiredState_.modelID;
  c["operation"] = operation;
  // Holds only until a device is installed; the device block below replaces it.
  c["output_mode"] = "follow-system";
  c["dropped_input_frames"] = std::to_string(s.droppedInputFrames);
  c["missing_frames"] = std::to_string(s.missingFrames);
  c["latency_measurement_count"] = std::to_string(s.latencyMeasurementCount);
  if (s.backend) c["backend"] = *s.backend;
  if (s.wetCoverage) c["wet_coverage"] = decimalTextWithFraction(*s.wetCoverage);
  if (s.maximumInferenceMs) c["inference_max_ms"] = decimalTextWithFraction(*s.maximumInferenceMs);
  if (s.inferenceP99Ms) c["inference_p99_ms"] = decimalTextWithFraction(*s.inferenceP99Ms);
  if (s.chunkMode) c["current_chunk_mode"] = *s.chunkMode;
  // The mode asked of the session factory. The effective starting mode below is the one the
  // session itself reported, and the two are kept apart.
  if (chunkSessionPolicy_)
    c["starting_chunk_mode"] = std::string(rawValue(chunkSessionPolicy_->resolution.startingMode));
  if (s.initialChunkMode) c["effective_starting_chunk_mode"] = *s.initialChunkMode;
  if (auto selection = chunkSelectionTelemetryValue()) c["chunk_selection"] = *selection;
  if (chunkSessionPolicy_) {
    c["chunk_start_source"] = std::string(rawValue(chunkSessionPolicy_->resolution.source));
    if (const auto learned = chunkSessionPolicy_->resolution.learnedMode)
      c["learned_chunk_mode"] = std::string(rawValue(*learned));
  }
  if (s.lastChunkAdaptation) c["adaptation_reason"] = std::string(rawValue(s.lastChunkAdaptation->reason));
  if (device_) {
    c["sample_rate"] = std::to_string(device_->sampleRate);
    c["buffer_frames"] = std::to_string(device_->bufferFrames);
    c["device_latency_frames"] = std::to_string(device_->deviceLatencyFrames);
    c["safety_offset_frames"] = std::to_string(device_->safetyOffsetFrames);
    c["output_mode"] = LiveEngineRules::outputMode(*device_);
  }
  // Applied last so that a caller's value wins over a key set above, and before the sanitizer so
  // that additions pass through it too.
  for (const auto& [key, value] : additions) c[key] = value;
  return LiveTelemetrySanitizer::context(c);
}

std::optional<std::string> LiveStemEngine::chunkSelectionTelemetryValue() const {
  if (!chunkSessionPolicy_) return std::nullopt;
  const LiveChunkSelection& selection = chunkSessionPolicy_->resolution.selection;
  if (selection.isAutomatic()) return std::string(kAutomaticSelectionValue);
  // Reached only for a selection that is not automatic, which is what the dereference of
  // manualMode() relies on.
  return std::string(kManualSelectionPrefix) + std::string(rawValue(*selection.manualMode()));
}

// Only automatic selection learns; a mode the user fixed by hand says nothing about what would
// have been chosen.
void LiveStemEngine::learnStableChunkIfNeeded(const SharedLiveSessionSnapshot& s) {
  if (!chunkSessionPolicy_ || !chunkSessionPolicy_->resolution.selection.isAutomatic()) return;
  const auto mode = fromRawValue<LiveChunkMode>(s.chunkMode);
  // Mode text that matches no known mode, such as an empty one, teaches nothing.
  if (!mode) return;
  // Passes the context and revision resolved during preparation, tying the result to the settings
  // this session started with, not to whatever the preferences hold now.
  chunkPreferences_->learn(*mode, chunkSessionPolicy_->context, chunkSessionPolicy_->resolution.learningRevision);
}

void LiveStemEngine::breadcrumb(const std::string& category, const std::string& message, const LiveTelemetryContext& data) {
  telemetry_.addBreadcrumb(category, message, data);
}

}  // namespace marlo
