// What the engine reports: one value per publication, read by the store, the menu, analytics,
// telemetry and the diagnostics file. A plain value with every field mutable and no equality
// (consumers compare the fields they need). The 43 fields keep their published order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Localization/LiveFailureCode.h"
#include "Models/LiveChunkMode.h"
#include "Models/LiveContinuityEvent.h"
#include "Models/LivePhase.h"

namespace marlo {

struct LiveSnapshot {
  LivePhase phase = LivePhase::off;                       // 1
  std::string modelID;                                    // 2 the desired or prepared profile's id
  std::string status;                                     // 3 short English status line
  std::optional<std::string> backend;                     // 4 absent before a session exists
  std::optional<double> estimatedTotalLatencyMs;          // 5 processing + pitch shift + device
  std::optional<double> modelAlignmentMs;                 // 6
  std::optional<double> playoutBufferMs;                  // 7
  std::optional<double> deviceLatencyMs;                  // 8
  std::optional<double> wetCoverage;                      // 9 share of output that was separated
  std::uint64_t droppedInputFrames = 0;                   // 10
  std::uint64_t missingFrames = 0;                        // 11
  std::optional<std::string> errorMessage;                // 12 session error, or the failure's description
  std::int64_t pitchShiftSemitones = 0;                   // 13 set at publication
  std::optional<std::string> pitchShiftProvider;          // 14 set at publication
  std::optional<double> pitchShiftLatencyMs;              // 15 set at publication, only when above 0
  std::optional<std::string> chunkMode;                   // 16 a LiveChunkMode raw value
  std::optional<std::string> initialChunkMode;            // 17
  std::optional<LiveFailureCode> failureCode;             // 18 only on a failure's final off snapshot
  std::uint32_t compatibility = 0;                        // 19 1 passed, 2 failed, else collecting
  std::uint64_t capturedFrames = 0;                       // 20
  std::uint32_t performanceSamples = 0;                   // 21
  std::uint32_t performanceRequiredSamples = 0;           // 22
  std::uint32_t inferenceWindowFrames = 0;                // 23 only on "Starting the audio route"
  std::optional<double> inferenceMs;                      // 24
  std::optional<double> maximumInferenceMs;               // 25
  std::optional<double> inferenceBudgetMs;                // 26
  std::optional<double> liveDelayMs;                      // 27 only with measuredRouteLatencyMs
  std::optional<double> measuredRouteLatencyMs;           // 28 when above 0
  std::optional<double> outputPeakDBFS;                   // 29 absent unless the peak is above 0
  std::uint64_t latencyMeasurementCount = 0;              // 30
  std::optional<double> inferenceP99Ms;                   // 31 once the verdict exists
  bool isAdapting = false;                                // 32
  std::optional<LiveChunkAdaptation> lastChunkAdaptation; // 33
  LiveAudioDisposition audioDisposition = LiveAudioDisposition::system;  // 34
  std::uint64_t playbackEpoch = 0;                        // 35
  std::uint64_t retainedLeadFrames = 0;                   // 36
  std::uint64_t scheduledLeadFrames = 0;                  // 37
  std::optional<std::string> underrunReason;              // 38 silent/transition status, or the failure
  std::uint32_t calibrationWarmupOutputs = 0;             // 39
  std::uint32_t calibrationMeasuredOutputs = 0;           // 40
  std::optional<double> calibrationMeanUtilization;       // 41
  std::optional<double> calibrationMaximumUtilization;    // 42
  std::optional<LiveContinuityEvent> continuityEvent;     // 43 only in the one announcing snapshot

  // An engine that never started: off, "medium", "System audio is unchanged", nothing else set,
  // disposition system. The off snapshot after a stop takes its status from it. Built once.
  static const LiveSnapshot& off();
};

inline constexpr const char* kLiveOffStatus = "System audio is unchanged";

}  // namespace marlo
