// The metrics loop and its tick: watchdogs, activation, silence handling and the periodic
// snapshot, with the latency arithmetic behind it.
#include <cmath>

#include "Engine/LiveRoutePolicy.h"
#include "Engine/LiveSessionHandle.h"
#include "Engine/LiveStemEngine.h"
#include "Support/LiveTelemetry.h"

namespace marlo {

using namespace std::chrono_literals;
using foundation::Uuid;
namespace rules = LiveEngineRules;

namespace {
constexpr dispatch::Duration kTickInterval = 500ms;
// Wait before the second look at an empty output. confirmOutputStarvation also measures the
// elapsed host time against rules::kStarvationConfirmationNs, so the sleep and the clock must
// agree before the route is rebuilt.
constexpr dispatch::Duration kStarvationConfirmation = 100ms;

// The phases in which the tick runs the heartbeat and starvation checks. In any other phase it
// skips those two and goes on with the rest.
bool isRunningPhase(LivePhase phase) {
  return phase == LivePhase::ready || phase == LivePhase::buffering || phase == LivePhase::live ||
         phase == LivePhase::recovering;
}

// How recent a captured signal counts as the source playing, on the current device.
std::uint64_t activityWindowNs(const std::optional<OutputDeviceDescriptor>& device) {
  return device ? rules::sourceActivityWindowNs(*device) : rules::kSourceActivityWindowNs;
}
}  // namespace

std::uint32_t LiveStemEngine::deviceIDForLog() const { return device_ ? device_->id : 0; }

// Replaces the loop that is running, if there is one: the old token is cancelled first, so two
// loops do not tick side by side. The new token is stored before the first sleep because
// publishPeriodicMetrics compares it with metricsTask_ to tell its own loop from a newer one.
void LiveStemEngine::startMetricsLoop(const Uuid& g) {
  cancel(metricsTask_);
  const dispatch::TaskToken token;
  metricsTask_ = token;
  scheduleTick(g, token);
}

// The next tick comes 0.5 s after the previous one ended.
void LiveStemEngine::scheduleTick(const Uuid& g, const dispatch::TaskToken& token) {
  dispatch::sleep(*actor_, token, kTickInterval, [this, g, token](bool cancelled) {
    if (cancelled) return;
    publishPeriodicMetrics(g, token);
    // The tick may have cancelled this token itself, so it is checked again here; without that, an
    // ended loop would sleep and tick once more.
    if (!token.isCancelled()) scheduleTick(g, token);
  });
}

// One tick. The checks are ordered so that a stuck inference comes before a bad output, and a stop
// requested by the session before adaptation and silence. A watchdog that acts ends the tick, so a
// later step does not publish over a failure or a scheduled rebuild.
void LiveStemEngine::publishPeriodicMetrics(const Uuid& g, const dispatch::TaskToken& token) {
  // The loop ends itself once its generation is no longer current, the engine is off, a rebuild is
  // pending or the session is gone. metricsTask_ is cleared only while it still holds this token;
  // a newer loop's token must stay.
  if (!isCurrent(g) || !desiredState_.enabled || routeRebuildTask_ || !session_) {
    token.cancel();
    if (metricsTask_ == token) metricsTask_.reset();
    return;
  }
  const SharedLiveSessionSnapshot s = session_->snapshot();
  const LiveInferenceOperationState operation = session_->calls().inferenceOperationState(session_->raw());

  if (rules::isInferenceStuck(operation.active, operation.elapsed_ms)) {
    fail(LiveError::presentation(LiveFailureCode::inference, "An Sonarvelle inference operation stopped responding"),
         desiredState_.modelID, "inference-watchdog", std::nullopt);
    return;
  }

  if (isRunningPhase(currentSnapshot_.phase)) {
    const std::uint64_t now = hostNowNs();
    // Computed before the starvation check but acted on after it. An empty output is thus first
    // handled as silence or as a suspicion to confirm, and an old render time leads to a rebuild
    // only when that check lets the tick continue.
    const bool stalled = route_->hasPlayback() &&
                         rules::isRenderHeartbeatStalled(route_->playbackState().playerStarted,
                                                         s.diagnostics.last_render_time_ns, now);
    if (monitorOutputStarvation(now, g)) return;
    if (stalled) {
      logger_.error(
          "operation=watch-route state=stalled modelID=%{public}s deviceID=%u renderStalled=true "
          "errorType=RouteHeartbeatTimeout message=Native audio output lost continuity",
          {desiredState_.modelID, deviceIDForLog()});
      scheduleRouteRebuild("Apple output render heartbeat stopped", g, false, AudioTransition::routeRecovery,
                           LiveContinuityReason::renderHeartbeatStalled);
      return;
    }
  }

  if (s.shouldStop) {
    const rules::CoreStopFailure stop = rules::coreStopFailure(s);
    logSharedSessionFailure(s, stop.operation);
    fail(LiveError::presentation(stop.code, stop.message), desiredState_.modelID, stop.operation, stop.trigger);
    return;
  }

  const std::uint64_t now = hostNowNs();
  const bool sourceIsActive = route_->hasRecentSourceSignal(now, activityWindowNs(device_));

  // The missing-output clock is cleared while the session adapts, otherwise the time spent
  // adapting would count towards the timeout and could trigger a rebuild. Returning here also
  // keeps playback from being activated meanwhile.
  if (s.isAdapting) {
    missingOutputBeganAtNs_.reset();
    missingOutputRecoveryAttempted_ = false;
    publishMetrics("Audio is silent · adjusting processing delay", LivePhase::recovering);
    return;
  }

  // Playback starts only with a recent source signal and a session that reports itself ready. The
  // result is not used, since the state read below shows whether the player really started.
  if (sourceIsActive && s.readyForActivation && route_->hasPlayback() && !route_->playbackState().playerStarted)
    route_->activatePlayback();

  // Read after the activation: a render from the current playback proves the output.
  const bool starved = route_->isOutputStarved();
  const LivePlaybackState playback = route_->playbackState();
  // The last render must not be older than the current playback. With a start at 5000 ns, a render
  // at 4800 ns belongs to an earlier playback and does not count, while one at 5200 ns does. A
  // start of 0 is refused, because every render time would satisfy the comparison.
  const bool rendering = route_->hasPlayback() && playback.playerStarted && playback.activePlaybackEpoch != 0 &&
                         !starved && playback.playbackStartedAtNs >= 1 &&
                         s.diagnostics.last_render_time_ns >= playback.playbackStartedAtNs;

  if (monitorMissingOutput(sourceIsActive, rendering, now, g)) return;

  if (!sourceIsActive) {
    // In silence, a started player is stopped only after its scheduled frames have run out, so
    // with 4800 frames still scheduled the tail plays on. Frames held without a started player are
    // dropped at once, or the next sound would begin with old audio.
    const bool drained = route_->hasPlayback() && playback.playerStarted && route_->scheduledFrames() == 0;
    const bool leftovers = (!route_->hasPlayback() || !playback.playerStarted) &&
                           (route_->retainedFrames() != 0 || route_->scheduledFrames() != 0);
    if (drained || leftovers) resetPlaybackForSilence();
  }

  if (!rendering) {
    if (sourceIsActive) {
      publishMetrics("Audio is silent · buffering separated audio", LivePhase::buffering);
    } else {
      publishMetrics("Ready for audio", LivePhase::ready);
    }
    return;
  }
  // Already live, so only the numbers are refreshed. The steps below belong to the change into
  // live and must not repeat on each tick.
  if (currentSnapshot_.phase == LivePhase::live) {
    publishMetrics(std::nullopt, std::nullopt);
    return;
  }

  // The first rendering tick after a start, a rebuild, silence or a recovery.
  learnStableChunkIfNeeded(s);
  publishMetrics(std::nullopt, std::nullopt);
  finishContinuityIncident();
  if (sessionTransaction_) {
    sessionTransaction_->finish();
    sessionTransaction_.reset();
  }
  logger_.info("Separated output began rendering");
  breadcrumb(kTelemetryEngineLifecycle, "Live route is stable", telemetryContext("begin-separated-output"));
}

// Returns true when the tick must stop here: the silence has been handled, or a suspicion is open.
// Ticks during an open suspicion also return true but start no second confirmation. If the output
// fills again or the phase is no longer live, the suspicion is cancelled and the tick continues.
bool LiveStemEngine::monitorOutputStarvation(std::uint64_t nowNs, const Uuid& g) {
  const bool sourceIsActive = route_->hasRecentSourceSignal(nowNs, activityWindowNs(device_));
  if (route_->isOutputStarved() && currentSnapshot_.phase == LivePhase::live) {
    if (!sourceIsActive) {
      // The music stopped: the empty output is silence, not a fault.
      cancel(outputStarvationTask_);
      outputStarvationBeganAtNs_.reset();
      missingOutputBeganAtNs_.reset();
      missingOutputRecoveryAttempted_ = false;
      resetPlaybackForSilence();
      publishMetrics("Ready for audio", LivePhase::ready);
      return true;
    }
    if (!outputStarvationTask_) {
      // This time also identifies the suspicion. The delayed callback carries the same value, and
      // confirmOutputStarvation gives up if the field has changed, so a late callback cannot act
      // on a newer suspicion.
      outputStarvationBeganAtNs_ = nowNs;
      logger_.info(
          "operation=watch-route state=confirming-output-drained modelID=%{public}s deviceID=%u sourceActive=true "
          "message=Confirming separated output starvation",
          {desiredState_.modelID, deviceIDForLog()});
      const dispatch::TaskToken token;
      outputStarvationTask_ = token;
      dispatch::sleep(*actor_, token, kStarvationConfirmation, [this, g, nowNs](bool cancelled) {
        if (!cancelled) confirmOutputStarvation(g, nowNs);
      });
    }
    return true;
  }
  cancel(outputStarvationTask_);
  outputStarvationBeganAtNs_.reset();
  return false;
}

// Second look at an empty output, with four ways out: the suspicion is outdated, the output has
// recovered, the source has gone quiet, or the output is still empty under an active source. Only
// the last one schedules a recovery.
void LiveStemEngine::confirmOutputStarvation(const Uuid& g, std::uint64_t beganAtNs) {
  outputStarvationTask_.reset();  // it is this task; it ends here
  if (!isCurrent(g) || !desiredState_.enabled || currentSnapshot_.phase != LivePhase::live ||
      outputStarvationBeganAtNs_ != beganAtNs) {
    outputStarvationBeganAtNs_.reset();
    return;
  }
  const std::uint64_t now = hostNowNs();
  const bool sourceIsActive = route_->hasRecentSourceSignal(now, activityWindowNs(device_));
  if (!route_->isOutputStarved()) {
    logger_.info(
        "operation=watch-route state=output-restored modelID=%{public}s deviceID=%u "
        "message=Separated output recovered during confirmation window",
        {desiredState_.modelID, deviceIDForLog()});
    outputStarvationBeganAtNs_.reset();
    return;
  }
  outputStarvationBeganAtNs_.reset();
  if (!sourceIsActive) {
    missingOutputBeganAtNs_.reset();
    missingOutputRecoveryAttempted_ = false;
    resetPlaybackForSilence();
    publishMetrics("Ready for audio", LivePhase::ready);
    return;
  }
  // The first comparison guards the unsigned subtraction, which would wrap to a huge value if the
  // clock had not advanced. Begun at 1,000,000,000 ns and checked at 1,100,000,000 ns, the
  // difference is exactly 100 ms, which is enough.
  if (now > beganAtNs && now - beganAtNs >= rules::kStarvationConfirmationNs) {
    missingOutputBeganAtNs_.reset();
    // This recovery counts as the one attempt. If the output is still missing afterwards,
    // monitorMissingOutput fails the session instead of rebuilding again.
    missingOutputRecoveryAttempted_ = true;
    logger_.error(
        "operation=watch-route state=recovering-output-drained modelID=%{public}s deviceID=%u sourceActive=true "
        "errorType=OutputUnderrun message=Separated output remained empty after confirmation",
        {desiredState_.modelID, deviceIDForLog()});
    scheduleOutputStarvationRecovery("Separated output remained empty while source audio was active", g);
  }
  // Less than 100 ms by the host clock (skew): the next tick opens a new suspicion.
}

// Times how long an active source goes without rendered output. The first timeout rebuilds the
// route and a second one in the same stretch fails; silence or a rendering output ends the stretch
// and restores the attempt. True means that the tick must stop.
bool LiveStemEngine::monitorMissingOutput(bool sourceIsActive, bool outputIsRendering, std::uint64_t nowNs,
                                          const Uuid& g) {
  if (!sourceIsActive || outputIsRendering) {
    missingOutputBeganAtNs_.reset();
    missingOutputRecoveryAttempted_ = false;
    return false;
  }
  if (!missingOutputBeganAtNs_) {
    missingOutputBeganAtNs_ = nowNs;
    return false;
  }
  // A clock reading at or before the start counts as zero elapsed time, since the unsigned
  // difference would otherwise wrap and time out at once.
  const std::uint64_t elapsed = nowNs > *missingOutputBeganAtNs_ ? nowNs - *missingOutputBeganAtNs_ : 0;
  // The limit depends on the latency published last and on whether a recovery was already tried.
  // Reaching it exactly is not yet a timeout: with a limit of 3 s and a start at 10.0 s, the tick
  // at 13.0 s still waits and the one at 13.5 s acts.
  const std::uint64_t timeout = LiveRoutePolicy::sourceOutputTimeoutNs(
      currentSnapshot_.estimatedTotalLatencyMs.value_or(0.0), missingOutputRecoveryAttempted_);
  if (elapsed <= timeout) return false;
  if (missingOutputRecoveryAttempted_) {
    fail(LiveError::presentation(LiveFailureCode::audioRoute, "Music was detected but separated output could not be restored"),
         desiredState_.modelID, "source-output-watchdog", std::nullopt);
    return true;
  }
  // Clearing the clock gives the rebuilt route a full wait of its own, while the flag remembers
  // that the attempt is used up.
  missingOutputBeganAtNs_.reset();
  missingOutputRecoveryAttempted_ = true;
  logger_.error(
      "operation=watch-source-output state=stalled modelID=%{public}s deviceID=%u sourceActive=true "
      "outputRendering=false errorType=MissingSeparatedOutput message=Music was detected without audible separated "
      "output",
      {desiredState_.modelID, deviceIDForLog()});
  scheduleRouteRebuild("Music was detected without separated output", g, false, AudioTransition::routeRecovery,
                       LiveContinuityReason::missingSeparatedOutput);
  return true;
}

// Drops what is left of the old sound so that the next one starts fresh. The player stops first,
// then the session's native output is discarded until its next generation, and last the core is
// told that the capture is not continuous.
void LiveStemEngine::resetPlaybackForSilence() {
  if (route_->hasPlayback()) route_->stopPlayback();
  if (session_) {
    session_->nativeOutput()->discardUntilNextGeneration();
    session_->calls().notifyCaptureDiscontinuity(session_->raw());
  }
}

void LiveStemEngine::logSharedSessionFailure(const SharedLiveSessionSnapshot& s, const std::string& operation) {
  // The values are matched to the placeholders by position, so both lists must change together.
  // The sample rate is logged as 0 when there is no session.
  logger_.error(
      "operation=%{public}s state=failed modelID=%{public}s errorCode=%{public}s samples=%u capturedFrames=%llu "
      "sampleRate=%u windowFrames=%u chunkMode=%{public}s adaptations=%u inferenceP99Ms=%f "
      "inferenceP99Utilization=%f incompatibleChecks=%u consecutiveErrors=%u errorType=SharedLiveSession "
      "message=%{public}s",
      {operation, desiredState_.modelID, s.errorCode, s.performanceSamples,
       static_cast<unsigned long long>(s.diagnostics.captured_frames), session_ ? session_->sampleRate() : 0u,
       s.inferenceWindowFrames, s.chunkMode, s.adaptationCount, s.inferenceP99Ms, s.inferenceP99Utilization,
       s.incompatibleChecks, s.consecutiveErrors, s.error});
}

// The total is the sum of three parts, for example 120 + 10 + 15 = 145 ms. Model alignment and
// playout buffer are reported beside it and not added.
void LiveStemEngine::LatencyBreakdown::applyTo(LiveSnapshot& snapshot) const {
  snapshot.estimatedTotalLatencyMs = processingLatencyMs + pitchShiftLatencyMs + deviceLatencyMs;
  snapshot.modelAlignmentMs = modelAlignmentMs;
  snapshot.playoutBufferMs = playoutBufferMs;
  snapshot.deviceLatencyMs = deviceLatencyMs;
}

LiveStemEngine::LatencyBreakdown LiveStemEngine::latencyBreakdown(const LiveSessionHandle& session,
                                                                  const OutputDeviceDescriptor& device) const {
  const SharedLiveSessionSnapshot s = session.snapshot();
  LatencyBreakdown b;
  b.pitchShiftLatencyMs = route_->configuredPitchShiftLatencyMs();
  b.deviceLatencyMs = rules::deviceLatencyMs(route_->outputPresentationLatencySeconds(), device);
  b.modelAlignmentMs = s.modelAlignmentMs;
  b.playoutBufferMs = s.playoutBufferMs;
  b.processingLatencyMs = s.processingLatencyMs;
  return b;
}

// Builds a whole new snapshot from the session and the route and publishes it. Without overrides
// it reports the live phase, so callers in any other state must pass theirs. Nothing is published
// without both a session and a device.
void LiveStemEngine::publishMetrics(std::optional<std::string> statusOverride, std::optional<LivePhase> phaseOverride) {
  if (!session_ || !device_) return;
  const SharedLiveSessionSnapshot s = session_->snapshot();
  const LatencyBreakdown b = latencyBreakdown(*session_, *device_);
  const LivePlaybackState playback = route_->playbackState();

  LiveSnapshot out;
  out.phase = phaseOverride.value_or(LivePhase::live);
  out.modelID = desiredState_.modelID;
  out.status = statusOverride.value_or("Live separation is active");
  if (!s.backend.empty()) out.backend = s.backend;
  b.applyTo(out);
  out.wetCoverage = s.wetCoverage;
  out.droppedInputFrames = s.diagnostics.dropped_input_frames;
  out.missingFrames = s.diagnostics.missing_frames;
  out.capturedFrames = s.diagnostics.captured_frames;
  if (!s.error.empty()) out.errorMessage = s.error;
  if (!s.chunkMode.empty()) out.chunkMode = s.chunkMode;
  if (!s.initialChunkMode.empty()) out.initialChunkMode = s.initialChunkMode;
  out.compatibility = s.compatibility;
  out.performanceSamples = s.performanceSamples;
  out.performanceRequiredSamples = s.performanceRequiredSamples;
  out.inferenceMs = s.inferenceMs;
  out.maximumInferenceMs = s.maximumInferenceMs;
  out.inferenceBudgetMs = s.inferenceBudgetMs;
  const double measured = route_->outputPresentationLatencySeconds() * 1000.0;
  // The route returns 0 when it has no graph or no mixer. The measured fields then stay unset, so
  // that a missing measurement is not shown as a delay of zero.
  if (measured > 0.0) {
    out.measuredRouteLatencyMs = measured;
    out.liveDelayMs = s.processingLatencyMs + measured + route_->configuredPitchShiftLatencyMs();
    out.latencyMeasurementCount = 1;
  }
  out.outputPeakDBFS = route_->outputPeakDBFS();
  if (s.compatibility != 0) out.inferenceP99Ms = s.inferenceP99Ms;
  out.isAdapting = s.isAdapting;
  out.lastChunkAdaptation = rules::chunkAdaptation(s);
  out.audioDisposition = audioDisposition(route_->tapID() != 0, out.phase);
  out.playbackEpoch = playback.activePlaybackEpoch;
  out.retainedLeadFrames = route_->retainedFrames();
  out.scheduledLeadFrames = route_->scheduledFrames();
  if (phaseOverride == LivePhase::buffering) out.underrunReason = statusOverride;
  // The snapshot starts empty, so the calibration results are carried over from the current one;
  // otherwise the first tick would erase them.
  out.calibrationWarmupOutputs = currentSnapshot_.calibrationWarmupOutputs;
  out.calibrationMeasuredOutputs = currentSnapshot_.calibrationMeasuredOutputs;
  out.calibrationMeanUtilization = currentSnapshot_.calibrationMeanUtilization;
  out.calibrationMaximumUtilization = currentSnapshot_.calibrationMaximumUtilization;
  publish(std::move(out));
}

}  // namespace marlo
