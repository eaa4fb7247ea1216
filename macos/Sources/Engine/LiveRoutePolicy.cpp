/*
 * Turns readings the caller passes in into verdicts, limits and labels for a running session. Each
 * function stands alone: none calls another or keeps anything between calls, so they can be called
 * in any order. The two history filters return a new list and leave their input as it was, so old
 * entries go only if the caller stores the result. Where host times are unsigned, their order is
 * tested before they are subtracted, because a negative difference would wrap to a huge age.
 */
#include "Engine/LiveRoutePolicy.h"

#include <algorithm>
#include <cmath>

#include "foundation/text.h"

namespace marlo {

std::uint64_t LiveRoutePolicy::sourceOutputTimeoutNs(double expectedLatencyMs, bool recoveryAttempted) {
  // The finite test keeps NaN and infinity away from the integer cast below, which is undefined
  // for them.
  if (recoveryAttempted || !std::isfinite(expectedLatencyMs) || !(expectedLatencyMs > 0.0))
    return kMinimumSourceOutputTimeoutNs;
  const double capped = std::min(expectedLatencyMs, 30'000.0);
  const auto latencyNs = static_cast<std::uint64_t>(capped * 1'000'000.0);  // truncates; at most 3e10
  // An estimate of 500 ms gives 2.5 s and is raised to 3 s; 4,000 ms gives 6 s; the cap limits the
  // result to 32 s.
  return std::max<std::uint64_t>(latencyNs + 2'000'000'000ULL, kMinimumSourceOutputTimeoutNs);
}

std::vector<std::uint64_t> LiveRouteWatchdog::recentOutputStarvationRecoveryTimes(const std::vector<std::uint64_t>& times,
                                                                                  std::uint64_t nowNs) {
  std::vector<std::uint64_t> kept;
  for (const std::uint64_t t : times)
    if (t <= nowNs && nowNs - t < kRecoveryWindowNs) kept.push_back(t);
  return kept;
}

namespace LiveEngineRules {

std::uint64_t sourceActivityWindowNs(const OutputDeviceDescriptor& device) {
  if (device.sampleRate == 0) return kSourceActivityWindowNs;
  // 4 x 2^32 frames x 10^9 stays below 2^64.
  const std::uint64_t cycles = 4 * std::uint64_t{device.bufferFrames} * 1'000'000'000ULL / device.sampleRate;
  // At 48,000 Hz, 512 frames give about 43 ms, so the 100 ms floor holds, while 2,048 frames give
  // about 171 ms.
  return std::max(kSourceActivityWindowNs, cycles);
}

std::optional<std::uint32_t> renderQuantumFrames(std::uint32_t bufferFrames, std::uint32_t sampleRate) {
  if (bufferFrames == 0) return 1;
  if (sampleRate == 0) return std::nullopt;
  // bufferFrames x 44,100 stays below 2^48, so the product cannot overflow 64 bits.
  const std::uint64_t scaled = static_cast<std::uint64_t>(bufferFrames) * kCaptureSampleRate;
  // Adding the rate less one rounds the division up: 512 frames at 48,000 Hz are 470.4 capture
  // frames, so 471.
  const std::uint64_t q = (scaled + sampleRate - 1) / sampleRate;
  if (q > 0xFFFF'FFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(q);
}

bool isRenderHeartbeatStalled(bool playerStarted, std::uint64_t lastRenderNs, std::uint64_t nowNs) {
  // A last render of 0 means none is recorded yet, so a player that has just started does not
  // count as stalled.
  return playerStarted && lastRenderNs != 0 && nowNs > lastRenderNs && nowNs - lastRenderNs > kRenderHeartbeatStallNs;
}

bool isInferenceStuck(std::uint32_t active, double elapsedMs) { return active == 1 && elapsedMs >= kInferenceWatchdogMs; }

CoreStopFailure coreStopFailure(const SharedLiveSessionSnapshot& s) {
  CoreStopFailure f;
  // The operation follows the error code text, while the failure code and trigger below follow the
  // failure phase.
  f.operation = s.errorCode == "performance_incompatible" ? "monitor-reliability" : "run-inference";
  f.message = s.error.empty() ? "Shared Live session stopped during processing" : s.error;
  switch (s.failure) {
    case LiveSessionFailurePhasePerformanceIncompatible:
      f.code = LiveFailureCode::performanceIncompatible;
      switch (s.failureTrigger) {
        case LiveSessionFailureTriggerDeadlineMisses: f.trigger = LiveRealtimeCapacityFailureTrigger::deadlineMisses; break;
        case LiveSessionFailureTriggerGrowingBacklog: f.trigger = LiveRealtimeCapacityFailureTrigger::growingBacklog; break;
        case LiveSessionFailureTriggerMissingOutput: f.trigger = LiveRealtimeCapacityFailureTrigger::missingOutput; break;
        case LiveSessionFailureTriggerSustainedP99: f.trigger = LiveRealtimeCapacityFailureTrigger::sustainedP99; break;
        // A capacity failure always carries a trigger, even for an unlisted value; the other
        // phases leave it empty.
        default: f.trigger = LiveRealtimeCapacityFailureTrigger::unknown; break;
      }
      break;
    case LiveSessionFailurePhaseInference: f.code = LiveFailureCode::inference; break;
    default: f.code = LiveFailureCode::unknown; break;
  }
  return f;
}

std::optional<LiveChunkAdaptation> chunkAdaptation(const SharedLiveSessionSnapshot& s) {
  const auto from = fromRawValue<LiveChunkMode>(s.lastAdaptationFromChunkMode);
  const auto to = fromRawValue<LiveChunkMode>(s.lastAdaptationToChunkMode);
  const auto reason = chunkAdaptationReason(s.lastAdaptationReason);
  if (!from || !to || !reason) return std::nullopt;
  LiveChunkAdaptation a;
  a.from = *from;
  a.to = *to;
  a.reason = *reason;
  // A figure of zero or below is not copied, so the field keeps its default.
  if (s.lastAdaptationInferenceP99Ms > 0.0) a.inferenceP99Ms = s.lastAdaptationInferenceP99Ms;
  if (s.lastAdaptationInferenceBudgetMs > 0.0) a.inferenceBudgetMs = s.lastAdaptationInferenceBudgetMs;
  return a;
}

double deviceLatencyMs(double presentationLatencySeconds, const OutputDeviceDescriptor& device) {
  const double measured = presentationLatencySeconds * 1000.0;
  if (measured > 0.0) return measured;
  if (device.sampleRate == 0) return 0.0;  // a described device always has a rate of at least 1
  // The cast comes first so that the whole sum is done in floating point and cannot wrap. For
  // example, 480 + 96 + 512 frames at 48,000 Hz give about 22.7 ms.
  const double frames = static_cast<double>(device.deviceLatencyFrames) + device.safetyOffsetFrames + device.bufferFrames;
  return frames / device.sampleRate * 1000.0;
}

std::string outputMode(const OutputDeviceDescriptor& device) {
  // At 48,000 Hz the limit is 2,400 frames: 2,400 is still follow-system, 2,401 is bluetooth.
  if (foundation::containsCaseInsensitive(device.name, "airpods") || device.deviceLatencyFrames > device.sampleRate / 20)
    return "bluetooth";
  return "follow-system";
}

std::int64_t durationMilliseconds(std::uint64_t startedNs, std::uint64_t nowNs) {
  if (nowNs <= startedNs) return 0;
  return static_cast<std::int64_t>((nowNs - startedNs) / 1'000'000);
}

std::vector<dispatch::Instant> recentFullRestarts(const std::vector<dispatch::Instant>& times, dispatch::Instant now) {
  std::vector<dispatch::Instant> kept;
  // Unlike the starvation filter, this one has no separate test for times later than now.
  for (const auto t : times)
    if (now - t < kFullRestartWindow) kept.push_back(t);
  return kept;
}

}  // namespace LiveEngineRules
}  // namespace marlo
