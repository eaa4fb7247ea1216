// The engine's copy of one snapshot of a live session, plus the session's failure trigger: the
// core's flags as booleans (true only for exactly 1), the wet coverage only when the core marks
// it valid (exactly 1), and the texts decoded from their fixed-size arrays.
#pragma once

#include <MarloLiveCore.h>

#include <cstdint>
#include <optional>
#include <string>

namespace marlo {

struct SharedLiveSessionSnapshot {
  LiveSessionDiagnostics diagnostics{};
  std::uint32_t compatibility = 0;
  bool readyForActivation = false;
  bool shouldStop = false;
  bool isAdapting = false;
  std::uint32_t adaptationCount = 0;
  std::uint32_t lastAdaptationReason = 0;  // LiveSessionAdaptationReason
  std::uint32_t failure = 0;               // 0 none, 1 inference failure, 2 performance incompatible
  std::uint32_t failureTrigger = 0;        // LiveSessionFailureTrigger, read right after the snapshot
  std::uint32_t performanceSamples = 0;
  std::uint32_t performanceRequiredSamples = 0;
  std::uint32_t incompatibleChecks = 0;
  std::uint32_t consecutiveErrors = 0;
  std::uint32_t inferenceWindowFrames = 0;
  std::uint32_t targetDelayFrames = 0;  // at the capture rate
  std::uint32_t warmupMs = 0;
  double inferenceMs = 0.0;
  double maximumInferenceMs = 0.0;
  double inferenceP99Ms = 0.0;
  double inferenceP99Utilization = 0.0;
  double inferenceBudgetMs = 0.0;
  double lastAdaptationInferenceP99Ms = 0.0;
  double lastAdaptationInferenceBudgetMs = 0.0;
  double modelAlignmentMs = 0.0;
  std::optional<double> wetCoverage;
  double playoutBufferMs = 0.0;
  double processingLatencyMs = 0.0;
  std::string profileID;
  std::string backend;
  std::string initialChunkMode;
  std::string chunkMode;
  std::string lastAdaptationFromChunkMode;
  std::string lastAdaptationToChunkMode;
  std::string errorCode;
  std::string error;

  // Field by field. Each text is the array's content up to its first NUL, or the whole array
  // when it has none, decoded as UTF-8 with every ill-formed sequence replaced by U+FFFD (the
  // core cuts long texts at a byte count, which may split a character).
  static SharedLiveSessionSnapshot from(const LiveSessionSnapshot& snapshot, LiveSessionFailureTrigger trigger);
};

}  // namespace marlo
