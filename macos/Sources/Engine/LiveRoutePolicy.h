// The live engine's pure rules: watchdog thresholds, recovery windows, the render quantum, the
// reading of a core stop request, latency arithmetic and the output-mode guess. No state, no
// clock: every time is passed in (host nanoseconds unless named monotonic), so each rule is
// checked on its own by a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Audio/OutputDeviceDescriptor.h"
#include "Engine/SharedLiveSessionSnapshot.h"
#include "Localization/LiveFailureCode.h"
#include "Models/LiveChunkMode.h"
#include "Models/LiveContinuityEvent.h"
#include "dispatch/clock.h"

namespace marlo {

struct LiveRoutePolicy {
  LiveRoutePolicy() = delete;

  static constexpr std::uint64_t kMinimumSourceOutputTimeoutNs = 3'000'000'000;

  // How long source audio may play without separated output before the missing-output watchdog
  // acts: a flat 3 s after a recovery or without a usable latency estimate; else the estimate
  // (capped at 30 s, truncated to whole ns) plus 2 s, never below 3 s.
  static std::uint64_t sourceOutputTimeoutNs(double expectedLatencyMs, bool recoveryAttempted);
};

struct LiveRouteWatchdog {
  LiveRouteWatchdog() = delete;

  static constexpr std::uint64_t kRecoveryWindowNs = 30'000'000'000;

  // The recoveries that still count at `nowNs`, in their order: not later than now and less
  // than 30 s before it.
  static std::vector<std::uint64_t> recentOutputStarvationRecoveryTimes(const std::vector<std::uint64_t>& times,
                                                                        std::uint64_t nowNs);
};

namespace LiveEngineRules {

inline constexpr std::uint32_t kCaptureSampleRate = 44'100;
inline constexpr std::uint64_t kSourceActivityWindowNs = 100'000'000;
inline constexpr std::uint64_t kRenderHeartbeatStallNs = 2'000'000'000;
inline constexpr double kInferenceWatchdogMs = 30'000.0;
inline constexpr std::uint64_t kStarvationConfirmationNs = 100'000'000;
inline constexpr std::size_t kMaximumRecoveriesInWindow = 3;
inline constexpr dispatch::Duration kFullRestartWindow = std::chrono::seconds(30);

// How recent the capture's last signal must be for the source to count as playing: 100 ms, or
// four of the device's IO cycles when that is longer. A capture whose device hands its frames
// over a long cycle at a time (a sound server held at 2048-frame cycles: 43 ms) has a last signal
// up to about two cycles old between two handovers, which is no silence. A rate of 0 counts as
// no cycle.
std::uint64_t sourceActivityWindowNs(const OutputDeviceDescriptor& device);

// Capture frames per output render cycle: ceil(bufferFrames x 44,100 / sampleRate) in 64-bit
// unsigned arithmetic, 1 for an empty buffer; nothing when it does not fit 32 bits (or the rate
// is 0), which the start treats as a preparation failure.
std::optional<std::uint32_t> renderQuantumFrames(std::uint32_t bufferFrames, std::uint32_t sampleRate);

// A player that runs, a last render that is set and earlier than now, and more than 2 s since.
bool isRenderHeartbeatStalled(bool playerStarted, std::uint64_t lastRenderNs, std::uint64_t nowNs);

// Whether a running inference call has been running long enough to give up on.
bool isInferenceStuck(std::uint32_t active, double elapsedMs);

// What a core stop request fails with.
struct CoreStopFailure {
  LiveFailureCode code = LiveFailureCode::unknown;
  std::string message;
  std::string operation;
  std::optional<LiveRealtimeCapacityFailureTrigger> trigger;  // only for a capacity failure
  bool operator==(const CoreStopFailure&) const = default;
};
CoreStopFailure coreStopFailure(const SharedLiveSessionSnapshot& snapshot);

// The core's last chunk-mode change as a value; nothing unless both modes and the reason are known.
std::optional<LiveChunkAdaptation> chunkAdaptation(const SharedLiveSessionSnapshot& snapshot);

// The device's share of the end-to-end latency in ms: the mixer's presentation latency when it
// reports one above 0, else the device's latency, safety offset and buffer over its rate.
double deviceLatencyMs(double presentationLatencySeconds, const OutputDeviceDescriptor& device);

// "bluetooth" when the name contains "airpods" in any letter case or the device latency exceeds
// 50 ms (rate / 20 frames, integer division); else "follow-system".
std::string outputMode(const OutputDeviceDescriptor& device);

// Whole milliseconds from `startedNs` to `nowNs`; 0 when the clock went backwards.
std::int64_t durationMilliseconds(std::uint64_t startedNs, std::uint64_t nowNs);

// Drops the full restarts that are 30 s or more before `now` (monotonic), keeping the order.
std::vector<dispatch::Instant> recentFullRestarts(const std::vector<dispatch::Instant>& times, dispatch::Instant now);

}  // namespace LiveEngineRules
}  // namespace marlo
