/*
 * Turns the values gathered in one SnapshotSources into a LiveSessionSnapshot, and copies a
 * calibration summary into its session form. The functions keep no state and take no lock, so a
 * result depends on the arguments alone. make_snapshot fills the diagnostics first, because
 * readiness and wet coverage are then computed from them. With native output on, activation goes
 * through native_activation_ready, which compares the player's queue with the lead from
 * native_lead_frames; otherwise the core's own flag is taken.
 */
#include "session_snapshot.h"

namespace live {

std::uint64_t native_lead_frames(std::uint32_t target_delay_frames, std::uint32_t sample_rate,
                                 std::uint32_t output_sample_rate) noexcept {
  // Avoids dividing by zero. The resulting lead of 0 would be met by an empty queue, so
  // native_activation_ready rejects a zero rate itself.
  if (sample_rate == 0) return 0;
  // Both factors are below 2^32, so the product fits 64 bits.
  const std::uint64_t scaled = std::uint64_t{target_delay_frames} * output_sample_rate;
  // Adding sample_rate - 1 rounds up: 1000 frames at 44100 going to 48000 is 1088.4, which gives
  // 1089. Rounding down would leave the lead a fraction of a frame short.
  return (scaled + sample_rate - 1) / sample_rate;
}

bool native_activation_ready(std::uint64_t queued_frames, std::uint32_t target_delay_frames,
                             std::uint32_t sample_rate, std::uint32_t output_sample_rate) noexcept {
  if (sample_rate == 0 || output_sample_rate == 0 || target_delay_frames == 0) return false;
  return queued_frames >= native_lead_frames(target_delay_frames, sample_rate, output_sample_rate);
}

LiveSessionSnapshot make_snapshot(const SnapshotSources& s) noexcept {
  // Starts from zeroed fields, so values skipped below, such as coverage during an adaptation,
  // read as zero.
  LiveSessionSnapshot out{};
  LiveSessionDiagnostics& d = out.diagnostics;
  d.captured_frames = s.core.captured_frames;
  d.dropped_input_frames = s.core.dropped_input_frames;
  d.model_windows = s.core.model_windows;
  d.discontinuities = s.core.discontinuities;
  d.queued_input_frames = s.core.queued_input_frames;
  d.input_window_frames = s.core.input_window_frames;
  d.last_capture_time_ns = s.core.last_capture_time_ns;
  if (s.native_output_enabled) {
    // Nothing renders from the wet ring in native mode: the player's counts stand for it.
    d.rendered_frames = s.native_rendered_frames;
    d.wet_frames = s.native_rendered_frames;
    d.missing_frames = s.native_missing_frames;
    d.last_render_time_ns = s.native_last_render_time_ns;
    d.activation_ready = native_activation_ready(s.native_queued_frames, s.target_delay_frames,
                                                 s.sample_rate, s.native_output_sample_rate)
                             ? 1
                             : 0;
  } else {
    d.activation_ready = s.core.activation_ready;
  }

  const bool failed = s.failure_phase != LiveSessionFailurePhaseNone;
  out.compatibility = s.startup_calibration_passed ? LiveSessionCompatible : LiveSessionIncompatible;
  // A full buffer is not enough: a running adaptation, a recorded failure or a failed startup
  // calibration each hold activation back.
  out.ready_for_activation =
      (d.activation_ready != 0 && !s.adapting && !failed && s.startup_calibration_passed) ? 1 : 0;
  out.should_stop = failed ? 1 : 0;
  out.is_adapting = s.adapting ? 1 : 0;
  out.adaptation_count = s.adaptation_count;
  out.last_adaptation_reason = s.last_adaptation_reason;
  out.failure = s.failure_phase;
  out.performance_samples = s.performance.samples;
  out.performance_required_samples = s.performance.required_samples;
  out.consecutive_errors = s.consecutive_errors;
  out.inference_window_frames = s.performance.window_frames;
  out.target_delay_frames = s.target_delay_frames;
  out.warmup_ms = s.warmup_ms;
  out.inference_ms = s.inference_ms;
  out.maximum_inference_ms = s.maximum_inference_ms;
  out.inference_p99_ms = s.performance.p99_ms;
  out.inference_p99_utilization = s.performance.p99_utilization;
  out.inference_budget_ms = s.performance.budget_ms;
  out.last_adaptation_inference_p99_ms = s.last_adaptation_p99_ms;
  out.last_adaptation_inference_budget_ms = s.last_adaptation_budget_ms;
  out.model_alignment_ms = s.model_alignment_ms;

  const std::uint64_t covered = d.wet_frames + d.missing_frames;
  // The zero test prevents 0/0. With wet_coverage_valid at 0 the coverage means "not measured",
  // not "nothing covered". For example, 900 wet and 100 missing frames give 0.9.
  if (!s.adapting && covered != 0) {
    out.wet_coverage_valid = 1;
    out.wet_coverage = static_cast<double>(d.wet_frames) / static_cast<double>(covered);
  }
  // The delay is counted in capture-rate frames, so it is divided by the capture rate even with
  // native output: 4410 frames at 44100 are 100 ms.
  out.playout_buffer_ms =
      s.sample_rate != 0 ? static_cast<double>(s.target_delay_frames) / s.sample_rate * 1000.0
                         : 0.0;
  out.processing_latency_ms = out.model_alignment_ms + out.playout_buffer_ms;
  return out;
}

// produced_outputs is not carried over; a calibration that completes has produced exactly warm-up
// plus measured outputs.
LiveSessionStartupCalibration startup_calibration_from(
    const SonarvelleCalibrationSummary& summary) noexcept {
  LiveSessionStartupCalibration c{};
  c.warmup_outputs = summary.warmup_outputs;
  c.measured_outputs = summary.measured_outputs;
  c.passed = summary.passed;
  c.mean_process_ms = summary.mean_process_ms;
  c.max_process_ms = summary.max_process_ms;
  c.mean_utilization = summary.mean_utilization;
  c.max_utilization = summary.max_utilization;
  return c;
}

}  // namespace live
