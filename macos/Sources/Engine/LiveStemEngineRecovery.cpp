// Route changes and the recoveries they lead to: resynchronization, one route rebuild at a time,
// bounded starvation recoveries and full restarts, and the transition snapshot.
#include "Engine/LiveRoutePolicy.h"
#include "Engine/LiveSessionHandle.h"
#include "Engine/LiveStemEngine.h"
#include "Support/LiveTelemetry.h"
#include "Support/LiveTelemetrySanitizer.h"

namespace marlo {

using foundation::Uuid;
using Kind = MacSystemAudioRouteChangeKind;

namespace {
constexpr const char* kResynchronizingStatus = "Separated audio paused · buffering fresh synchronized audio";
}

// Sorts a change three ways: a pitch failure ends the session, a break in the native output
// resynchronizes around the existing route, and anything else goes to scheduleRouteRebuild.
void LiveStemEngine::handleRouteChange(const MacSystemAudioRouteChange& change, const Uuid& g) {
  // A notification can outlive the start it was registered for, so one carrying an older
  // generation, or arriving with Live off, must not touch the current session.
  if (!isCurrent(g) || !desiredState_.enabled) return;
  logger_.info("Core Audio change: kind=%{public}s objectID=%u reason=%{public}s",
               {std::string(rawValue(change.kind)), change.objectID, change.reason.value_or("")});
  const std::string reason = change.reason.value_or("Core Audio reported " + std::string(rawValue(change.kind)));

  const auto resynchronize = [this, &g] {
    publishAudioTransitionStatus(kResynchronizingStatus, AudioTransition::synchronization);
    // A loop that is already ticking is kept; starting another here would replace it for no gain.
    if (!metricsTask_) startMetricsLoop(g);
  };

  switch (change.kind) {
    case Kind::pitchProcessingFailure:
      fail(LiveError::message(change.reason.value_or("Pitch processing failed")), desiredState_.modelID, "pitch-shift",
           std::nullopt);
      return;
    case Kind::nativeOutputDiscontinuity:
      // Playback stops first, so nothing queued from before the break is still heard while fresh
      // audio is buffered.
      if (route_->hasPlayback()) route_->stopPlayback();
      if (session_) {
        // Discarding is switched on before the core is told, the same order rebuildWithDevice
        // keeps.
        session_->nativeOutput()->discardUntilNextGeneration();
        session_->calls().notifyCaptureDiscontinuity(session_->raw());
      }
      beginContinuityIncident(LiveContinuityReason::captureDiscontinuity);
      resynchronize();
      return;
    // Unlike the discontinuity above, this neither discards nor notifies the core: only playback
    // and the published state are reset.
    case Kind::nativeOutputGenerationReset:
      if (route_->hasPlayback()) route_->stopPlayback();
      beginContinuityIncident(LiveContinuityReason::outputGenerationReset);
      resynchronize();
      return;
    case Kind::captureConfiguration:
      // The only kind that passes rebuildCapture = true; the output-side kinds below leave capture
      // running and replace playback alone.
      scheduleRouteRebuild(reason, g, true, AudioTransition::routeRecovery, LiveContinuityReason::captureDiscontinuity);
      return;
    case Kind::defaultOutput:
    case Kind::deviceAlive:
    case Kind::nominalSampleRate:
    case Kind::bufferFrameSize:
    case Kind::streamConfiguration:
    case Kind::engineConfiguration:
      scheduleRouteRebuild(reason, g, false, AudioTransition::routeRecovery, LiveContinuityReason::audioRouteChanged);
      return;
  }
}

void LiveStemEngine::scheduleRouteRebuild(const std::string& reason, const Uuid& g, bool rebuildCapture,
                                          AudioTransition transition,
                                          std::optional<LiveContinuityReason> continuityReason) {
  // One rebuild at a time; a request while one is pending is dropped without a trace.
  if (!isCurrent(g) || !desiredState_.enabled || !session_ || !device_ || routeRebuildTask_) return;
  // Begun only after the guard, so a dropped request opens no incident.
  if (continuityReason) beginContinuityIncident(*continuityReason);
  // The rebuild silences the output itself; a starvation measurement left running would count that
  // silence as an underrun.
  cancel(outputStarvationTask_);
  outputStarvationBeganAtNs_.reset();
  breadcrumb("engine.route", "Audio route rebuild scheduled",
             telemetryContext("schedule-route-rebuild", {{"route_reason", LiveTelemetrySanitizer::dimension(reason)}}));
  cancel(activationTask_);
  // rebuildWithDevice starts the loop again once playback stands.
  cancel(metricsTask_);
  const dispatch::TaskToken token;
  // Set in this turn, before the step is posted, so a second request arriving before the rebuild
  // runs is already refused by the guard above.
  routeRebuildTask_ = token;
  // The lambda must copy g: some callers pass generation_ itself, and a reference to it would
  // compare equal even after a new start had changed it.
  post([this, reason, g, rebuildCapture, transition, token] { rebuildRoute(reason, g, rebuildCapture, transition, token); });
}

void LiveStemEngine::rebuildRoute(const std::string& reason, const Uuid& g, bool rebuildCapture,
                                  AudioTransition transition, const dispatch::TaskToken& token) {
  auto transaction = telemetry_.startTransaction("Rebuild system audio route", "live.route.rebuild");
  // Every way out finishes the transaction; only a rebuild of the current generation clears the
  // task field, so a stale one leaves a newer generation's rebuild alone.
  auto end = [this, transaction, g, token] {
    if (transaction) transaction->finish();
    if (isCurrent(g) && routeRebuildTask_ == token) routeRebuildTask_.reset();
  };
  // The step was posted, so a stop or a new start may have run since it was scheduled.
  if (token.isCancelled() || !isCurrent(g) || !desiredState_.enabled) {
    end();
    return;
  }
  publishAudioTransitionStatus("Audio is silent · reconnecting the output", transition);
  // Monitoring stays off until rebuildWithDevice starts it for the device it ends up with.
  route_->stopMonitoring();
  if (route_->hasPlayback()) route_->stopPlayback();
  if (!session_) {
    end();
    return;
  }
  // Arbitration may complete in a later turn, hence the second round of checks. end() comes last
  // on both paths, so routeRebuildTask_ stays set while the route is being rebuilt.
  awaitRoutingArbitration(g, [this, reason, g, rebuildCapture, transition, token, end](bool stale) {
    if (!stale && !token.isCancelled() && isCurrent(g) && desiredState_.enabled)
      rebuildWithDevice(reason, g, rebuildCapture, transition);
    end();
  });
}

// Runs once arbitration has ended. Any exception from the route or the core becomes a fail(), so a
// rebuild either reaches buffering again or ends the session.
void LiveStemEngine::rebuildWithDevice(const std::string& reason, const Uuid& g, bool rebuildCapture,
                                       AudioTransition transition) {
  try {
    // Asked for afresh, since the default output may be the very thing that changed; device_ is
    // updated only after the rebuild succeeds.
    const OutputDeviceDescriptor device = route_->defaultOutputDevice();
    if (!rebuildCapture) {
      route_->rebuildPlayback(session_, device);
    } else {
      session_->nativeOutput()->discardUntilNextGeneration();
      session_->calls().notifyCaptureDiscontinuity(session_->raw());
      route_->discardPlayback();
      route_->stopCapture();
      // Restarting capture reuses the existing tap and does not create one, so without a tap the
      // rebuild fails here.
      if (route_->tapID() == 0) throw LiveError::message("The muted system-audio route is not active");
      route_->startCapture(session_);
      try {
        route_->rebuildPlayback(session_, device);
      } catch (...) {
        // Capture is already running when the graph fails, so it is stopped again. The inner
        // handler swallows its own error, and the bare throw then rethrows the graph's.
        try {
          route_->stopCapture();
        } catch (...) {
          // The graph's error is the one to report.
        }
        throw;
      }
    }
    device_ = device;
    startRouteMonitoring(device, g);
    publishAudioTransitionStatus("Audio is silent · buffering for the current output", transition);
    logger_.info("Audio output rebuilt while system audio remained muted reason=%{public}s", {reason});
    startMetricsLoop(g);
  } catch (...) {
    fail(LiveEngineError::fromCurrentException(), desiredState_.modelID, "rebuild-route", std::nullopt);
  }
}

void LiveStemEngine::scheduleOutputStarvationRecovery(const std::string& reason, const Uuid& g) {
  // Repeats scheduleRouteRebuild's guard so that a request it would drop does not use up a place
  // in the window.
  if (!isCurrent(g) || !desiredState_.enabled || !session_ || !device_ || routeRebuildTask_) return;
  const std::uint64_t now = hostNowNs();
  // Expired entries go first, so only recent recoveries count against the limit. With the maximum
  // still in the window, the next request fails instead of recovering.
  outputStarvationRecoveryTimesNs_ = LiveRouteWatchdog::recentOutputStarvationRecoveryTimes(outputStarvationRecoveryTimesNs_, now);
  if (outputStarvationRecoveryTimesNs_.size() >= LiveEngineRules::kMaximumRecoveriesInWindow) {
    fail(LiveError::presentation(LiveFailureCode::audioRoute,
                                 "Live could not restore separated audio after repeated output underruns"),
         desiredState_.modelID, "output-underrun", std::nullopt);
    return;
  }
  outputStarvationRecoveryTimesNs_.push_back(now);
  logger_.info("operation=output-underrun state=restarting modelID=%{public}s reason=%{public}s recoveriesInWindow=%ld",
               {desiredState_.modelID, reason, static_cast<long>(outputStarvationRecoveryTimesNs_.size())});
  scheduleRouteRebuild(reason, g, false, AudioTransition::routeRecovery, LiveContinuityReason::outputUnderrun);
}

void LiveStemEngine::restartForRouteConfigurationChange(const std::string& reason) {
  const dispatch::Instant now = monotonicNow();
  // Same limit as for starvation, but in a separate window on the monotonic clock. applyStep
  // empties both on a user's fresh start.
  fullRouteRebuildTimes_ = LiveEngineRules::recentFullRestarts(fullRouteRebuildTimes_, now);
  if (fullRouteRebuildTimes_.size() >= LiveEngineRules::kMaximumRecoveriesInWindow) {
    fail(LiveError::message("The audio output is changing too often. Select a stable output and try again."),
         desiredState_.modelID, "rebuild-route", std::nullopt);
    return;
  }
  fullRouteRebuildTimes_.push_back(now);
  logger_.info("operation=rebuild-route state=restarting modelID=%{public}s reason=%{public}s rebuildsInWindow=%ld",
               {desiredState_.modelID, reason, static_cast<long>(fullRouteRebuildTimes_.size())});
  // An existing session is kept, which spares a new calibration; only without one does the engine
  // start from the beginning.
  if (session_) {
    scheduleRouteRebuild(reason, generation_, false, AudioTransition::routeRecovery, std::nullopt);
  } else {
    startFreshSession();
  }
}

void LiveStemEngine::publishAudioTransitionStatus(const std::string& status, AudioTransition transition) {
  // Starts from the last snapshot, so any field not set below carries over.
  LiveSnapshot s = currentSnapshot_;
  s.phase = transition == AudioTransition::routeRecovery ? LivePhase::recovering : LivePhase::buffering;
  s.modelID = desiredState_.modelID;
  s.status = status;
  s.backend.reset();
  if (session_) {
    const std::string backend = session_->snapshot().backend;
    // While the core names no backend the field stays unset rather than holding an empty string.
    if (!backend.empty()) s.backend = backend;
  }
  s.underrunReason = status;
  s.audioDisposition = tapDisposition();
  // These figures are read from the route now, so a caller that stops playback first publishes the
  // state after the stop.
  s.playbackEpoch = route_->playbackState().activePlaybackEpoch;
  s.retainedLeadFrames = route_->retainedFrames();
  s.scheduledLeadFrames = route_->scheduledFrames();
  // From here on, leftovers of an earlier live or failed snapshot are cleared, so they don't
  // appear beside a transition status.
  s.errorMessage.reset();
  s.pitchShiftProvider.reset();
  s.pitchShiftLatencyMs.reset();
  s.failureCode.reset();
  s.continuityEvent.reset();
  // Only the published figure is zeroed; desiredState_ keeps the requested shift.
  s.pitchShiftSemitones = 0;
  s.capturedFrames = 0;
  s.inferenceWindowFrames = 0;
  s.isAdapting = false;
  publish(std::move(s));
}

}  // namespace marlo
