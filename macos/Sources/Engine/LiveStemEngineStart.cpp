// Starting a session: the fresh start, the preparation (arbitration and device, mute, chunk
// mode, session creation on the runner), the installation and the proof that the output renders.
#include "Engine/LivePresentationFailureCode.h"
#include "Engine/LiveRoutePolicy.h"
#include "Engine/LiveSessionHandle.h"
#include "Engine/LiveStemEngine.h"
#include "Support/LiveTelemetry.h"

namespace marlo {

using namespace std::chrono_literals;
using foundation::Uuid;

namespace {

constexpr dispatch::Duration kHeartbeatPollInterval = 10ms;
constexpr dispatch::Duration kHeartbeatDeadline = 3s;
constexpr std::uint64_t kProvenHeartbeats = 2;

bool sameOutputConfiguration(const OutputDeviceDescriptor& a, const OutputDeviceDescriptor& b) {
  return a.id == b.id && a.sampleRate == b.sampleRate && a.bufferFrames == b.bufferFrames;
}

// An error of the audio layer while preparing (the output device, the sound server, muting the
// system's audio) is the audio route's failure, not the model's: "prepare-session" alone would
// make it `model`. A refused tap stays the permission failure unless the audio system says the
// refusal is its own (it is not running, or it refused the operation: another Live instance holds
// the capture, a stream would not move), which no permission explains. Errors that carry their
// own code keep it. The audio system's words for the cause, when it has them, go into the text
// (and so into the failure's log line).
LiveEngineError audioLayerFailure(LiveEngineError error, const LiveEngineRoute& route) {
  const LiveError* e = error.liveError();
  if (!e || e->as<LiveError::Presentation>()) return error;
  const auto* c = e->as<LiveError::CoreAudio>();
  const LiveEngineRoute::AudioFailure failure = route.describeAudioFailure(c ? c->status : 0);
  if (c && c->operation == kProcessTapCreationOperation && !failure.refusedByAudioSystem) return error;
  std::string text = e->description();
  if (!failure.cause.empty()) text += " (" + failure.cause + ")";
  return LiveError::presentation(LiveFailureCode::audioRoute, std::move(text));
}

}  // namespace

void LiveStemEngine::startFreshSession() {
  stopResources(false);  // keeps the tap: system audio stays muted across a restart
  const LiveModelProfile profile = LiveModelProfile::find(desiredState_.modelID);
  sessionTransaction_ = telemetry_.startTransaction("Start Live Separation", "live.start");
  breadcrumb(kTelemetryEngineLifecycle, "Preparing Live Separation",
             {{"operation", "prepare-session"}, {"model_id", profile.id}, {"output_mode", "follow-system"}});
  generation_ = uuids_->next();
  const Uuid g = generation_;

  LiveSnapshot checking;
  checking.phase = LivePhase::checking;
  checking.modelID = profile.id;
  checking.status = "Checking Live reliability";
  checking.audioDisposition = route_->tapID() != 0 ? LiveAudioDisposition::silent : LiveAudioDisposition::system;
  publish(std::move(checking));

  const dispatch::TaskToken token;
  preparationTask_ = token;
  post([this, g, token, profile] {
    if (token.isCancelled()) return;
    awaitRoutingArbitration(g, [this, g, token, profile](bool stale) {
      if (stale || token.isCancelled() || !isCurrent(g) || !desiredState_.enabled) return;
      prepareWithDevice(g, token, profile);
    });
  });
}

// Routing arbitration is begun here on the actor and its completion comes back here, so the
// route's flag is only ever touched on the actor. Whoever waits when it completes is told
// whether it went stale meanwhile; when nobody current waits any more, arbitration is left at
// once instead of staying begun with Live off.
void LiveStemEngine::awaitRoutingArbitration(const Uuid& g, dispatch::UniqueFunction<void(bool stale)> next) {
  if (route_->routingArbitrationActive()) {
    post([this, g, next = std::move(next)]() mutable { next(!isCurrent(g)); });
    return;
  }
  arbitrationWaiters_.emplace_back(g, std::move(next));
  if (arbitrationPending_) return;
  arbitrationPending_ = true;
  route_->beginRoutingArbitration([actor = actor_, this] { actor->post([this] { routingArbitrationBegun(); }); });
}

void LiveStemEngine::routingArbitrationBegun() {
  arbitrationPending_ = false;
  auto waiters = std::move(arbitrationWaiters_);
  arbitrationWaiters_.clear();
  const bool wanted = std::any_of(waiters.begin(), waiters.end(), [this](const auto& w) { return isCurrent(w.first); });
  if (wanted) {
    route_->markRoutingArbitrationActive();
  } else {
    route_->leaveUnmarkedRoutingArbitration();
  }
  for (auto& [g, next] : waiters) next(!isCurrent(g));
}

void LiveStemEngine::prepareWithDevice(const Uuid& g, const dispatch::TaskToken& token, const LiveModelProfile& profile) {
  OutputDeviceDescriptor device;
  std::uint32_t renderQuantum = 0;
  ChunkSessionPolicy policy;
  try {
    try {
      device = route_->defaultOutputDevice();
      // The mute: from here the user hears nothing until separated output plays.
      route_->acquireMute();
    } catch (...) {
      failPreparation(audioLayerFailure(LiveEngineError::fromCurrentException(), *route_), g, profile.id);
      return;
    }
    LiveSnapshot muted;
    muted.phase = LivePhase::checking;
    muted.modelID = desiredState_.modelID;
    muted.status = "Checking Live reliability · system audio is muted";
    muted.audioDisposition = LiveAudioDisposition::silent;
    publish(std::move(muted));

    policy.context = LiveChunkLearningContext{profile.id, profile.generation, LiveEngineRules::kCaptureSampleRate};
    policy.resolution = chunkPreferences_->resolve(policy.context);

    const auto q = LiveEngineRules::renderQuantumFrames(device.bufferFrames, device.sampleRate);
    if (!q) throw LiveError::message("The output device reports a buffer size this engine cannot capture for");
    renderQuantum = *q;
  } catch (...) {
    failPreparation(LiveEngineError::fromCurrentException(), g, profile.id);
    return;
  }

  // Model load and calibration take seconds: off the actor, once the sessions released before
  // have gone. The result comes back as a step.
  afterSessionReleases(token, [this, g, token, profile, device, policy, renderQuantum] {
    if (token.isCancelled() || !isCurrent(g)) return;
    runInBackground(
        "live-session-create", dispatch::Priority::userInitiated,
        [this, actor = actor_, factory = makeSession_, g, token, profile, device, policy, renderQuantum] {
          std::shared_ptr<LiveSessionHandle> session;
          std::optional<LiveEngineError> error;
          try {
            session = factory(profile, policy.resolution.startingMode, LiveEngineRules::kCaptureSampleRate,
                              renderQuantum);
          } catch (...) {
            error = LiveEngineError::fromCurrentException();
          }
          actor->post([this, g, token, profile, device, policy, session = std::move(session),
                       error = std::move(error)]() mutable {
            if (error) {
              if (!token.isCancelled()) failPreparation(*error, g, profile.id);
              return;
            }
            sessionCreated(g, token, PreparedSession{profile, std::move(session), device, policy});
          });
        });
  });
}

void LiveStemEngine::sessionCreated(const Uuid& g, const dispatch::TaskToken& token, PreparedSession prepared) {
  if (token.isCancelled()) {
    dropInBackground(std::move(prepared.session));
    return;
  }
  installPreparedSession(std::move(prepared), g);
}

void LiveStemEngine::failPreparation(const LiveEngineError& error, const Uuid& g, const std::string& modelID) {
  // Compared as profiles: an unknown model id starts "medium", and that start must still be able
  // to fail (or install) rather than wait muted for ever.
  if (!isCurrent(g) || !desiredState_.enabled || LiveModelProfile::find(desiredState_.modelID).id != modelID) return;
  preparationTask_.reset();
  fail(error, modelID, "prepare-session", std::nullopt);
}

void LiveStemEngine::installPreparedSession(PreparedSession prepared, const Uuid& g) {
  const LiveModelProfile& profile = prepared.profile;
  if (!isCurrent(g) || !desiredState_.enabled || LiveModelProfile::find(desiredState_.modelID).id != profile.id) {
    dropInBackground(std::move(prepared.session));
    return;
  }
  try {
    const OutputDeviceDescriptor now = route_->defaultOutputDevice();
    if (!sameOutputConfiguration(now, prepared.device)) {
      dropInBackground(std::move(prepared.session));
      restartForRouteConfigurationChange("Output configuration changed while the model was warming");
      return;
    }
  } catch (...) {
    // A failed re-read is no reason to throw away a calibrated session; the monitor reports a
    // device that is really gone.
  }
  preparationTask_.reset();

  route_->setMix(mixFromDesiredState(), 0.0);
  session_ = std::move(prepared.session);
  device_ = prepared.device;
  chunkSessionPolicy_ = prepared.chunkPolicy;

  const LatencyBreakdown b = latencyBreakdown(*session_, *device_);
  const SharedLiveSessionSnapshot s = session_->snapshot();
  const LiveSessionStartupCalibration calibration = session_->calls().startupCalibration(session_->raw());

  LiveSnapshot starting;
  starting.phase = LivePhase::checking;
  starting.modelID = profile.id;
  starting.status = "Starting the audio route";
  if (!s.backend.empty()) starting.backend = s.backend;
  if (!s.chunkMode.empty()) starting.chunkMode = s.chunkMode;
  if (!s.initialChunkMode.empty()) starting.initialChunkMode = s.initialChunkMode;
  starting.compatibility = s.compatibility;
  starting.capturedFrames = s.diagnostics.captured_frames;
  starting.performanceSamples = s.performanceSamples;
  starting.performanceRequiredSamples = s.performanceRequiredSamples;
  starting.inferenceWindowFrames = s.inferenceWindowFrames;
  starting.inferenceBudgetMs = s.inferenceBudgetMs;
  b.applyTo(starting);
  starting.calibrationWarmupOutputs = calibration.warmup_outputs;
  starting.calibrationMeasuredOutputs = calibration.measured_outputs;
  starting.calibrationMeanUtilization = calibration.mean_utilization;
  starting.calibrationMaximumUtilization = calibration.max_utilization;
  starting.audioDisposition = LiveAudioDisposition::silent;
  publish(starting);

  try {
    startRouteMonitoring(*device_, g);
    if (route_->tapID() == 0) throw LiveError::message("The muted system-audio route is not active");
    route_->startCapture(session_);
    try {
      route_->rebuildPlayback(session_, *device_);
    } catch (...) {
      try {
        route_->stopCapture();
      } catch (...) {
        // The graph's error is the one to report.
      }
      throw;
    }
  } catch (...) {
    const LiveEngineError error = LiveEngineError::fromCurrentException();
    route_->stopMonitoring();
    fail(error, profile.id, "start-preroll", std::nullopt);
    return;
  }

  LiveSnapshot verifying = starting;
  verifying.status = "Verifying the Apple audio output";
  verifying.capturedFrames = 0;
  verifying.inferenceWindowFrames = 0;
  verifying.playbackEpoch = route_->playbackState().activePlaybackEpoch;
  verifying.retainedLeadFrames = route_->retainedFrames();
  verifying.scheduledLeadFrames = route_->scheduledFrames();
  publish(std::move(verifying));

  logger_.info(
      "Preroll started: model=%{public}s backend=%{public}s modelAlignmentMs=%f playoutBufferMs=%f deviceLatencyMs=%f "
      "estimatedTotalMs=%f",
      {profile.id, s.backend, b.modelAlignmentMs, b.playoutBufferMs, b.deviceLatencyMs,
       b.processingLatencyMs + b.pitchShiftLatencyMs + b.deviceLatencyMs});

  const dispatch::TaskToken token;
  activationTask_ = token;
  post([this, g, token] {
    if (!session_ || !device_) {
      startupEnded(g, std::nullopt);
      return;
    }
    pollRenderHeartbeat(g, token, monotonicNow() + kHeartbeatDeadline);
  });
}

void LiveStemEngine::startRouteMonitoring(const OutputDeviceDescriptor& device, const Uuid& g) {
  // Called from the monitor's queue, the capture worker, the graph's queues or the inference
  // thread: only hand the change to the actor.
  route_->startMonitoring(device, [actor = actor_, this, g](const MacSystemAudioRouteChange& change) {
    actor->post([this, change, g] { handleRouteChange(change, g); });
  });
}

// The output is proven once the graph's tap reported two renders to the core; the wait leaves
// the actor free between polls, and each poll first checks that the start is still current.
void LiveStemEngine::pollRenderHeartbeat(const Uuid& g, const dispatch::TaskToken& token, dispatch::Instant deadline) {
  if (token.isCancelled() || !isCurrent(g) || !desiredState_.enabled) {
    startupEnded(g, std::nullopt);
    return;
  }
  if (route_->hasPlayback() && session_ &&
      session_->calls().nativeRenderHeartbeatCount(session_->raw()) >= kProvenHeartbeats) {
    startupProven(g);
    return;
  }
  if (monotonicNow() >= deadline) {
    startupEnded(g, LiveError::routeStalled("The Apple audio output did not start rendering"));
    return;
  }
  dispatch::sleep(*actor_, token, kHeartbeatPollInterval, [this, g, token, deadline](bool cancelled) {
    if (cancelled) {
      startupEnded(g, std::nullopt);
      return;
    }
    pollRenderHeartbeat(g, token, deadline);
  });
}

void LiveStemEngine::startupProven(const Uuid& g) {
  publishMetrics("Ready for audio", LivePhase::ready);
  logger_.info("Live calibration and silent Apple output startup passed");
  breadcrumb(kTelemetryEngineLifecycle, "Live is ready for source audio", telemetryContext("complete-startup"));
  startMetricsLoop(g);
  if (isCurrent(g)) activationTask_.reset();
}

void LiveStemEngine::startupEnded(const Uuid& g, std::optional<LiveEngineError> error) {
  if (error) fail(*error, desiredState_.modelID, "start-route", std::nullopt);
  if (isCurrent(g)) activationTask_.reset();
}

}  // namespace marlo
