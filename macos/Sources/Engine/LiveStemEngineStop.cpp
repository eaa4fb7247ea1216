// Stopping (for good or to make room for a new start) and failing. Neither raises: a failure to
// restore normal audio goes to telemetry (and, when failing, into the failure code), and the
// teardown goes on. Session handles are released on the runner once the route let go of them.
#include "Engine/LivePresentationFailureCode.h"
#include "Engine/LiveSessionHandle.h"
#include "Engine/LiveStemEngine.h"
#include "Support/LiveTelemetry.h"

namespace marlo {

namespace {
// The off status when the route could not let go of the tap: the user is still muted.
constexpr const char* kAudioNotRestoredStatus = "Live is off · normal system audio could not be restored";
}  // namespace

LiveAudioDisposition LiveStemEngine::tapDisposition() const {
  return route_->tapID() != 0 ? LiveAudioDisposition::silent : LiveAudioDisposition::system;
}

void LiveStemEngine::stopResources(bool emitOff) {
  generation_ = uuids_->next();
  activeContinuityIncident_.reset();
  cancel(outputStarvationTask_);
  outputStarvationBeganAtNs_.reset();
  missingOutputBeganAtNs_.reset();
  missingOutputRecoveryAttempted_ = false;
  cancel(preparationTask_);
  cancel(activationTask_);
  cancel(metricsTask_);
  cancel(routeRebuildTask_);
  if (sessionTransaction_) {
    sessionTransaction_->finish();
    sessionTransaction_.reset();
  }

  std::optional<LiveEngineError> stopError;
  if (emitOff) {
    if (session_ || route_->tapID() != 0) {
      LiveSnapshot stopping;
      stopping.phase = LivePhase::stopping;
      stopping.modelID = desiredState_.modelID;
      stopping.status = "Restoring normal system audio";
      if (session_) {
        const std::string backend = session_->snapshot().backend;
        if (!backend.empty()) stopping.backend = backend;
      }
      stopping.wetCoverage = currentSnapshot_.wetCoverage;
      stopping.droppedInputFrames = currentSnapshot_.droppedInputFrames;
      stopping.missingFrames = currentSnapshot_.missingFrames;
      stopping.audioDisposition = tapDisposition();
      publish(std::move(stopping));
    }
    route_->stopMonitoring();
    try {
      route_->stop();
    } catch (...) {
      stopError = LiveEngineError::fromCurrentException();
    }
  } else {
    route_->stopMonitoring();
    route_->discardPlayback();
    try {
      route_->stopCapture();  // the tap stays: system audio stays muted for the next start
    } catch (...) {
      stopError = LiveEngineError::fromCurrentException();
    }
  }
  if (stopError)
    telemetry_.capture(LiveTelemetryEvent::engineFailure("stop-route", *stopError, telemetryContext("stop-route")));

  dropInBackground(std::move(session_));
  session_.reset();
  device_.reset();
  chunkSessionPolicy_.reset();

  if (emitOff) {
    if (route_->routingArbitrationActive()) route_->leaveRoutingArbitration();
    LiveSnapshot off = LiveSnapshot::off();
    off.modelID = desiredState_.modelID;
    if (stopError && route_->tapID() != 0) {
      // A tap that outlived the stop still mutes the system: say so as a failure, never as
      // "unchanged". The route tries the tap again at the next stop or start, and at shutdown.
      off.status = kAudioNotRestoredStatus;
      off.errorMessage = stopError->description();
      off.underrunReason = stopError->description();
      off.failureCode = LiveFailureCode::audioRestoration;
      off.audioDisposition = LiveAudioDisposition::silent;
      ++failuresPublished_;
      logger_.error("operation=stop-route state=still-muted tapID=%u message=%{public}s",
                    {route_->tapID(), stopError->description()});
    }
    publish(std::move(off));
  }
}

void LiveStemEngine::fail(const LiveEngineError& error, const std::string& modelID, const std::string& operation,
                          std::optional<LiveRealtimeCapacityFailureTrigger> trigger) {
  const std::string phaseText(rawValue(currentSnapshot_.phase));
  const std::string deviceText = device_ ? std::to_string(device_->id) : "unresolved";
  const std::string typeName = error.typeName();
  const std::string& description = error.description();

  LiveTelemetryContext context = telemetryContext(operation);
  LiveFailureCode code = LivePresentationFailureCode::resolve(error, operation);
  if (code == LiveFailureCode::performanceIncompatible) {
    const LiveRealtimeCapacityFailureTrigger chosen =
        trigger.value_or(operation == "prepare-session" ? LiveRealtimeCapacityFailureTrigger::startupCalibration
                                                        : LiveRealtimeCapacityFailureTrigger::unknown);
    context["failure_trigger"] = std::string(rawValue(chosen));
    emitRealtimeCapacityFailure(chosen);
  }
  if (sessionTransaction_) {
    sessionTransaction_->finish();
    sessionTransaction_.reset();
  }
  desiredState_.enabled = false;
  generation_ = uuids_->next();

  LiveSnapshot stopping;
  stopping.phase = LivePhase::stopping;
  stopping.modelID = modelID;
  stopping.status = "Turning Live off · restoring normal system audio";
  stopping.errorMessage = description;
  stopping.audioDisposition = tapDisposition();
  publish(std::move(stopping));

  cancel(preparationTask_);
  cancel(activationTask_);
  cancel(metricsTask_);
  cancel(routeRebuildTask_);

  route_->stopMonitoring();
  try {
    route_->stop();
    context["cleanup_status"] = "system-audio-restored";
  } catch (...) {
    const LiveEngineError stopError = LiveEngineError::fromCurrentException();
    context["cleanup_status"] = "audio-restoration-failed";
    telemetry_.capture(LiveTelemetryEvent::engineFailure("stop-route", stopError, context));
    code = LiveFailureCode::audioRestoration;
  }
  if (route_->routingArbitrationActive()) route_->leaveRoutingArbitration();

  std::shared_ptr<LiveSessionHandle> session = std::move(session_);
  session_.reset();
  device_.reset();
  chunkSessionPolicy_.reset();

  LiveSnapshot off;
  off.phase = LivePhase::off;
  off.modelID = modelID;
  off.errorMessage = description;
  off.failureCode = code;
  off.underrunReason = description;
  if (route_->tapID() != 0) {
    // The stop above could not let go of the tap (code is audioRestoration): still muted.
    off.status = kAudioNotRestoredStatus;
    off.audioDisposition = LiveAudioDisposition::silent;
  } else {
    // Never a restoration claimed that failed.
    off.status = code == LiveFailureCode::audioRestoration ? kAudioNotRestoredStatus
                                                           : "Live is off · normal system audio is restored";
    off.audioDisposition = LiveAudioDisposition::system;
  }
  ++failuresPublished_;
  publish(std::move(off));

  logger_.error("operation=start-or-run state=%{public}s modelID=%{public}s deviceID=%{public}s errorType=%{public}s "
                "message=%{public}s",
                {phaseText, modelID, deviceText, typeName, description});
  telemetry_.capture(LiveTelemetryEvent::engineFailure(operation, error, context));
  dropInBackground(std::move(session));
}

}  // namespace marlo
