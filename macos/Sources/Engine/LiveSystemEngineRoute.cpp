/*
 * Adapts the system audio route to the interface the engine calls. Most calls pass straight
 * through to the one system route it owns, which keeps the capture, the monitor and the current
 * playback graph. The playback readers go to that graph and return a neutral value while none
 * exists, so the tick can read them before the first rebuildPlayback and after discardPlayback.
 * Errors from the system route are not caught here and reach the engine.
 */
#include "Engine/LiveSystemEngineRoute.h"

#include <exception>
#include <utility>

#include "Engine/LiveSessionHandle.h"
#include "coreaudio/hardware.h"

namespace marlo {

LiveSystemEngineRoute::LiveSystemEngineRoute(LivePitchShiftProviderFactoryRef pitchShift, dispatch::TimeSource& time)
    : route_(std::move(pitchShift), time) {}

// The system route's destructor stops monitoring, the graph, the capture and the tap, and leaves
// arbitration.
LiveSystemEngineRoute::~LiveSystemEngineRoute() = default;

// The gains are copied in order and the list takes its length from the engine's mix, so stem
// positions stay the same on both sides.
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
  route_.beginRoutingArbitration(std::move(completion));
}

void LiveSystemEngineRoute::markRoutingArbitrationActive() { route_.markRoutingArbitrationActive(); }
void LiveSystemEngineRoute::leaveRoutingArbitration() { route_.leaveRoutingArbitration(); }
void LiveSystemEngineRoute::leaveUnmarkedRoutingArbitration() { route_.leaveUnmarkedRoutingArbitration(); }
OutputDeviceDescriptor LiveSystemEngineRoute::defaultOutputDevice() { return route_.defaultOutputDevice(); }
LiveEngineRoute::AudioFailure LiveSystemEngineRoute::describeAudioFailure(std::int32_t status) const {
  AudioFailure f;
  // Just these two status codes count as a refusal by the audio system; any other status leaves
  // the flag false. The cause is filled in either way.
  f.refusedByAudioSystem = status == ca::kAudioHardwareNotRunningError || status == ca::kAudioHardwareIllegalOperationError;
  f.cause = ca::AudioHardwareFailureCause();
  return f;
}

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
  route_.startMonitoring(device, std::move(onChange));
}

void LiveSystemEngineRoute::stopMonitoring() { route_.stopMonitoring(); }

// ---- Playback: the system route keeps the graph and the mix a rebuilt graph starts from ----

void LiveSystemEngineRoute::rebuildPlayback(const std::shared_ptr<LiveSessionHandle>& session,
                                            const OutputDeviceDescriptor& device) {
  route_.rebuildPlayback(session, device);
}

void LiveSystemEngineRoute::setMix(const LiveEngineMix& mix, double rampMilliseconds) {
  route_.setMix(nativeMix(mix), rampMilliseconds);
}

bool LiveSystemEngineRoute::hasPlayback() const { return route_.playback() != nullptr; }

// Without a graph the result is a default state, which the engine treats as a player that has not
// started. The reference to the graph pointer is not a copy, so it relies on no other call
// replacing the graph meanwhile; running the members one at a time ensures that.
LivePlaybackState LiveSystemEngineRoute::playbackState() const {
  const auto& graph = route_.playback();
  if (!graph) return {};
  return {graph->playerStarted(), graph->activePlaybackEpoch(), graph->playbackStartedAtNs()};
}

// False means that there is no graph or that the graph did not activate; the two cases are not
// told apart.
bool LiveSystemEngineRoute::activatePlayback() {
  const auto& graph = route_.playback();
  return graph && graph->activate();
}

// Stops the player but keeps the graph, so hasPlayback stays true and activatePlayback can be
// called on it again. discardPlayback is the call for giving up the graph.
void LiveSystemEngineRoute::stopPlayback() {
  if (const auto& graph = route_.playback()) graph->stopPlayback();
}

void LiveSystemEngineRoute::discardPlayback() { route_.discardPlayback(); }

std::optional<std::string> LiveSystemEngineRoute::configuredPitchShiftProvider() const {
  const auto& graph = route_.playback();
  return graph ? graph->configuredPitchShiftProvider() : std::nullopt;
}

double LiveSystemEngineRoute::configuredPitchShiftLatencyMs() const {
  const auto& graph = route_.playback();
  return graph ? graph->configuredPitchShiftLatencyMs() : 0.0;
}

// In seconds, while the pitch shift latency above is in milliseconds; the engine multiplies by
// 1000 before adding them. The mixer is checked separately because a graph may have none, and 0
// then tells publishMetrics that nothing was measured.
double LiveSystemEngineRoute::outputPresentationLatencySeconds() const {
  const auto& graph = route_.playback();
  if (!graph) return 0.0;
  const auto mixer = graph->masterMixer();
  return mixer ? mixer->outputPresentationLatency() : 0.0;
}

// ---- Readers for the tick ----

bool LiveSystemEngineRoute::isOutputStarved() const { return route_.isOutputStarved(); }
std::optional<double> LiveSystemEngineRoute::outputPeakDBFS() const { return route_.outputPeakDBFS(); }
std::uint64_t LiveSystemEngineRoute::retainedFrames() const { return route_.retainedFrames(); }
std::uint64_t LiveSystemEngineRoute::scheduledFrames() const { return route_.scheduledFrames(); }

// ---- Teardown ----

// The graph first, so nothing plays the session any more; then the capture and the tap, which
// the system route takes down even when a step fails.
void LiveSystemEngineRoute::stop() { route_.stop(); }

}  // namespace marlo
