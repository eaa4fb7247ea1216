#include "Engine/LiveSystemEngineRoute.h"

#include <exception>
#include <utility>

#include "Engine/LiveSessionHandle.h"

namespace marlo {

LiveSystemEngineRoute::LiveSystemEngineRoute(LivePitchShiftProviderFactoryRef pitchShift, dispatch::TimeSource& time)
    : time_(time), pitchShift_(std::move(pitchShift)), route_(time) {}

LiveSystemEngineRoute::~LiveSystemEngineRoute() {
  graphChanges_->clear();
  if (playback_) playback_->stop();
  playback_.reset();
  // route_'s destructor then stops monitoring, the capture and the tap, and leaves arbitration.
}

MacNativeMix LiveSystemEngineRoute::nativeMix(const LiveEngineMix& mix) {
  MacNativeMix out;
  out.stemGains.assign(mix.stemGains.begin(), mix.stemGains.end());
  out.masterGain = mix.masterGain;
  out.pitchShiftSemitones = mix.pitchShiftSemitones;
  return out;
}

// ---- Arbitration, device, mute and capture: the system route's own calls ----

bool LiveSystemEngineRoute::routingArbitrationActive() const { return route_.routingArbitrationActive(); }

void LiveSystemEngineRoute::beginRoutingArbitration(dispatch::Job completion) {
  // The arbiter takes a copyable callback; the engine's completion runs once.
  auto job = std::make_shared<dispatch::Job>(std::move(completion));
  route_.beginRoutingArbitration([job] {
    if (*job) (*job)();
  });
}

void LiveSystemEngineRoute::markRoutingArbitrationActive() { route_.markRoutingArbitrationActive(); }
void LiveSystemEngineRoute::leaveRoutingArbitration() { route_.leaveRoutingArbitration(); }
OutputDeviceDescriptor LiveSystemEngineRoute::defaultOutputDevice() { return route_.defaultOutputDevice(); }
void LiveSystemEngineRoute::acquireMute() { route_.acquireMute(); }
std::uint32_t LiveSystemEngineRoute::tapID() const { return route_.tapID(); }

void LiveSystemEngineRoute::startCapture(const std::shared_ptr<LiveSessionHandle>& session) {
  route_.startCapture(session);
}

void LiveSystemEngineRoute::stopCapture() { route_.stopCapture(); }

bool LiveSystemEngineRoute::hasRecentSourceSignal(std::uint64_t nowNs, std::uint64_t maximumAgeNs) const {
  return route_.hasRecentSourceSignal(nowNs, maximumAgeNs);
}

// ---- Monitoring ----

void LiveSystemEngineRoute::startMonitoring(const OutputDeviceDescriptor& device, ChangeHandler onChange) {
  // As the system route does with its own handler: the new handler is in place even when the
  // monitor cannot start.
  graphChanges_->set(onChange);
  route_.startMonitoring(device, std::move(onChange));
}

void LiveSystemEngineRoute::stopMonitoring() {
  route_.stopMonitoring();
  graphChanges_->clear();
}

// ---- Playback ----

void LiveSystemEngineRoute::rebuildPlayback(const std::shared_ptr<LiveSessionHandle>& session,
                                            const OutputDeviceDescriptor& device) {
  if (playback_) playback_->stop();
  auto graph = std::make_shared<MacStemPlaybackGraph>(pitchShift_, time_);
  graph->configure(session, device, mix_,
                   [changes = std::weak_ptr<MacSystemAudioRouteChangeSlot>(graphChanges_)](
                       const MacSystemAudioRouteChange& change) {
                     if (auto slot = changes.lock()) (*slot)(change);
                   });
  // On failure the old, stopped graph stays current (and the partly built one goes away here).
  playback_ = std::move(graph);
}

void LiveSystemEngineRoute::setMix(const LiveEngineMix& mix, double rampMilliseconds) {
  mix_ = nativeMix(mix);
  if (playback_) playback_->setMix(mix_, rampMilliseconds);
}

bool LiveSystemEngineRoute::hasPlayback() const { return playback_ != nullptr; }

LivePlaybackState LiveSystemEngineRoute::playbackState() const {
  if (!playback_) return {};
  return {playback_->playerStarted(), playback_->activePlaybackEpoch(), playback_->playbackStartedAtNs()};
}

bool LiveSystemEngineRoute::activatePlayback() { return playback_ && playback_->activate(); }

void LiveSystemEngineRoute::stopPlayback() {
  if (playback_) playback_->stopPlayback();
}

void LiveSystemEngineRoute::discardPlayback() {
  if (playback_) playback_->stop();
  playback_.reset();
}

std::optional<std::string> LiveSystemEngineRoute::configuredPitchShiftProvider() const {
  return playback_ ? playback_->configuredPitchShiftProvider() : std::nullopt;
}

double LiveSystemEngineRoute::configuredPitchShiftLatencyMs() const {
  return playback_ ? playback_->configuredPitchShiftLatencyMs() : 0.0;
}

double LiveSystemEngineRoute::outputPresentationLatencySeconds() const {
  if (!playback_) return 0.0;
  const auto mixer = playback_->masterMixer();
  return mixer ? mixer->outputPresentationLatency() : 0.0;
}

// ---- Readers for the tick ----

bool LiveSystemEngineRoute::isOutputStarved() const {
  if (!playback_ || !playback_->playerStarted()) return false;
  const auto output = playback_->nativeOutput();
  return output && output->status().queuedFrames == 0;
}

std::optional<double> LiveSystemEngineRoute::outputPeakDBFS() const {
  if (!playback_) return std::nullopt;
  const auto session = playback_->session();
  if (!session) return std::nullopt;
  return MacSystemAudioRoute::peakDBFS(session->calls().nativeOutputPeak(session->raw()));
}

std::uint64_t LiveSystemEngineRoute::retainedFrames() const {
  if (!playback_) return 0;
  const auto output = playback_->nativeOutput();
  return output ? output->status().retainedFrames : 0;
}

std::uint64_t LiveSystemEngineRoute::scheduledFrames() const {
  if (!playback_) return 0;
  const auto output = playback_->nativeOutput();
  return output ? output->status().queuedFrames : 0;
}

// ---- Teardown ----

void LiveSystemEngineRoute::stop() {
  // The graph first, so nothing plays the session any more; then the capture and the tap, which
  // the system route takes down even when a step fails.
  if (playback_) playback_->stop();
  playback_.reset();
  route_.stop();
}

}  // namespace marlo
