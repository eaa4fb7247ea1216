// Interruptions and recoveries of separated playback. The engine makes one event per
// interruption, recovery or capacity failure and carries it in exactly one snapshot; readers
// count each event once by its eventID. Raw values are what telemetry and analytics carry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Models/EnumTable.h"
#include "foundation/uuid.h"

namespace marlo {

// An interruption and its recovery are two separate events, tied together by a shared incidentID.
enum class LiveContinuityEventKind { interrupted, recovered, realtimeCapacityFailed };

template <>
struct EnumTraits<LiveContinuityEventKind> {
  // Without raw values, rawValue() and fromRawValue() do not accept this enumeration at compile
  // time; caseName() still gives the text for printing.
  static constexpr bool hasRawValues = false;
  static constexpr std::array cases{
      EnumCase{LiveContinuityEventKind::interrupted, "interrupted"},
      EnumCase{LiveContinuityEventKind::recovered, "recovered"},
      EnumCase{LiveContinuityEventKind::realtimeCapacityFailed, "realtimeCapacityFailed"},
  };
};
// caseName() uses the enumerator's number as the table index, so swapping two enumerators without
// swapping their rows would print the wrong name. This check turns that into a build error.
static_assert(enumTableIsInOrder<LiveContinuityEventKind>());

// A new reason needs a row at the same place in the table below and a category in causeCategory().
enum class LiveContinuityReason {
  audioRouteChanged,
  captureDiscontinuity,
  missingSeparatedOutput,
  outputGenerationReset,
  outputUnderrun,
  performanceIncompatible,
  renderHeartbeatStalled,
};

template <>
struct EnumTraits<LiveContinuityReason> {
  // The raw values are not the enumerator names: fromRawValue() turns "output_underrun" into
  // outputUnderrun but finds nothing for "outputUnderrun". Renaming an enumerator is harmless to
  // readers of the raw values, while editing a text is not.
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveContinuityReason::audioRouteChanged, "audio_route_changed"},
      EnumCase{LiveContinuityReason::captureDiscontinuity, "capture_discontinuity"},
      EnumCase{LiveContinuityReason::missingSeparatedOutput, "missing_separated_output"},
      EnumCase{LiveContinuityReason::outputGenerationReset, "output_generation_reset"},
      EnumCase{LiveContinuityReason::outputUnderrun, "output_underrun"},
      EnumCase{LiveContinuityReason::performanceIncompatible, "performance_incompatible"},
      EnumCase{LiveContinuityReason::renderHeartbeatStalled, "render_heartbeat_stalled"},
  };
};
static_assert(enumTableIsInOrder<LiveContinuityReason>());

// The breadcrumb cause category of a reason.
constexpr std::string_view causeCategory(LiveContinuityReason reason) {
  switch (reason) {
    case LiveContinuityReason::captureDiscontinuity: return "capture";
    case LiveContinuityReason::missingSeparatedOutput: return "separation_output";
    case LiveContinuityReason::performanceIncompatible: return "compute_capacity";
    // These four share one category, so the breadcrumb category alone cannot tell an underrun from
    // a route change; the reason itself is needed for that.
    case LiveContinuityReason::audioRouteChanged:
    case LiveContinuityReason::outputGenerationReset:
    case LiveContinuityReason::outputUnderrun:
    case LiveContinuityReason::renderHeartbeatStalled: return "audio_route";
  }
  // Reached only by a value outside the enumeration, so the result is never empty.
  return "audio_route";
}

// The unknown case is a real trigger with its own raw value, distinct from an event whose
// failureTrigger is absent.
enum class LiveRealtimeCapacityFailureTrigger {
  startupCalibration,
  deadlineMisses,
  growingBacklog,
  missingOutput,
  sustainedP99,
  unknown,
};

template <>
struct EnumTraits<LiveRealtimeCapacityFailureTrigger> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveRealtimeCapacityFailureTrigger::startupCalibration, "startup_calibration"},
      EnumCase{LiveRealtimeCapacityFailureTrigger::deadlineMisses, "deadline_misses"},
      EnumCase{LiveRealtimeCapacityFailureTrigger::growingBacklog, "growing_backlog"},
      EnumCase{LiveRealtimeCapacityFailureTrigger::missingOutput, "missing_output"},
      EnumCase{LiveRealtimeCapacityFailureTrigger::sustainedP99, "sustained_p99"},
      EnumCase{LiveRealtimeCapacityFailureTrigger::unknown, "unknown"},
  };
};
static_assert(enumTableIsInOrder<LiveRealtimeCapacityFailureTrigger>());

// Equality covers all six fields, including eventID, so two events that differ only in their ID
// are unequal. A duration of 0 ms also differs from an absent one.
struct LiveContinuityEvent {
  foundation::Uuid eventID;     // new for every event
  foundation::Uuid incidentID;  // shared by an interruption and its recovery
  LiveContinuityEventKind kind = LiveContinuityEventKind::interrupted;
  LiveContinuityReason reason = LiveContinuityReason::audioRouteChanged;
  std::optional<std::int64_t> durationMilliseconds;  // recovered events: whole ms from interruption
  std::optional<LiveRealtimeCapacityFailureTrigger> failureTrigger;  // capacity failures only
  bool operator==(const LiveContinuityEvent&) const = default;
};

}  // namespace marlo
