/*
 * Turns the session's C-style snapshot into the C++ value that the engine reads. Numbers are
 * copied as they are, integer flags become booleans, and fixed character arrays become strings
 * that own their text. The result therefore does not depend on the source structure after the
 * call.
 */
#include "Engine/SharedLiveSessionSnapshot.h"

#include <cstring>

#include "foundation/text.h"

namespace marlo {
namespace {

// The array size bounds the search for the terminator, so a completely filled field is not read
// past its end. In a field of 8, "cpu" and a zero byte give 3 characters, while 8 characters
// without a zero byte give all 8.
template <std::size_t N>
std::string textOf(const char (&field)[N]) {
  return foundation::replacingInvalidUtf8(std::string_view(field, strnlen(field, N)));
}

}  // namespace

SharedLiveSessionSnapshot SharedLiveSessionSnapshot::from(const LiveSessionSnapshot& s,
                                                          LiveSessionFailureTrigger trigger) {
  SharedLiveSessionSnapshot out;
  out.diagnostics = s.diagnostics;
  out.compatibility = s.compatibility;
  // Only the value 1 counts as true in these flags; any other number reads as false.
  out.readyForActivation = s.ready_for_activation == 1;
  out.shouldStop = s.should_stop == 1;
  out.isAdapting = s.is_adapting == 1;
  out.adaptationCount = s.adaptation_count;
  out.lastAdaptationReason = s.last_adaptation_reason;
  out.failure = s.failure;
  out.failureTrigger = trigger;
  out.performanceSamples = s.performance_samples;
  out.performanceRequiredSamples = s.performance_required_samples;
  out.incompatibleChecks = s.incompatible_checks;
  out.consecutiveErrors = s.consecutive_errors;
  out.inferenceWindowFrames = s.inference_window_frames;
  out.targetDelayFrames = s.target_delay_frames;
  out.warmupMs = s.warmup_ms;
  out.inferenceMs = s.inference_ms;
  out.maximumInferenceMs = s.maximum_inference_ms;
  out.inferenceP99Ms = s.inference_p99_ms;
  out.inferenceP99Utilization = s.inference_p99_utilization;
  out.inferenceBudgetMs = s.inference_budget_ms;
  out.lastAdaptationInferenceP99Ms = s.last_adaptation_inference_p99_ms;
  out.lastAdaptationInferenceBudgetMs = s.last_adaptation_inference_budget_ms;
  out.modelAlignmentMs = s.model_alignment_ms;
  // Left unset unless marked valid, so readers can tell an unknown coverage from a real 0.
  if (s.wet_coverage_valid == 1) out.wetCoverage = s.wet_coverage;
  out.playoutBufferMs = s.playout_buffer_ms;
  out.processingLatencyMs = s.processing_latency_ms;
  out.profileID = textOf(s.profile_id);
  out.backend = textOf(s.backend);
  out.initialChunkMode = textOf(s.initial_chunk_mode);
  out.chunkMode = textOf(s.chunk_mode);
  out.lastAdaptationFromChunkMode = textOf(s.last_adaptation_from_chunk_mode);
  out.lastAdaptationToChunkMode = textOf(s.last_adaptation_to_chunk_mode);
  out.errorCode = textOf(s.error_code);
  out.error = textOf(s.error);
  return out;
}

}  // namespace marlo
