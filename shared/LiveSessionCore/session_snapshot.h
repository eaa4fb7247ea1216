// Building a LiveSessionSnapshot from what a session holds. The session gathers its values
// (core metrics, the native player's last report, the monitor, its own atomics), each under the
// lock that guards it, into SnapshotSources; this file derives every computed field the same
// way everywhere. Texts are filled by the session afterwards with live::copy_text, the runtime
// ones under its runtime lock and the error ones under its state lock.
#pragma once

#include <MarloLiveCore.h>

#include <cstdint>

namespace live {

struct SnapshotSources {
  LiveCoreMetrics core{};
  LivePerformanceSnapshot performance{};

  std::uint32_t sample_rate = 0;          // capture rate
  std::uint32_t target_delay_frames = 0;  // current playout delay, capture-rate frames

  bool native_output_enabled = false;
  std::uint32_t native_output_sample_rate = 0;
  std::uint64_t native_queued_frames = 0;
  std::uint64_t native_rendered_frames = 0;
  std::uint64_t native_missing_frames = 0;
  std::uint64_t native_last_render_time_ns = 0;

  bool startup_calibration_passed = false;
  bool adapting = false;
  std::uint32_t failure_phase = LiveSessionFailurePhaseNone;
  std::uint32_t adaptation_count = 0;
  std::uint32_t last_adaptation_reason = LiveSessionAdaptationReasonNone;
  std::uint32_t consecutive_errors = 0;

  double inference_ms = 0.0;
  double maximum_inference_ms = 0.0;
  double last_adaptation_p99_ms = 0.0;
  double last_adaptation_budget_ms = 0.0;
  double model_alignment_ms = 0.0;
  std::uint32_t warmup_ms = 0;
};

// ceil(target delay x output rate / capture rate) in 64-bit integer arithmetic: the playout
// delay in output-rate frames, the lead the native player must hold before activation. The
// playback side converts with the same formula so both agree to the frame.
std::uint64_t native_lead_frames(std::uint32_t target_delay_frames, std::uint32_t sample_rate,
                                 std::uint32_t output_sample_rate) noexcept;

// Ready when both rates and delay x output rate are non-zero and the player queues at least the
// lead above.
bool native_activation_ready(std::uint64_t queued_frames, std::uint32_t target_delay_frames,
                             std::uint32_t sample_rate, std::uint32_t output_sample_rate) noexcept;

// Every field except the texts, which stay empty.
LiveSessionSnapshot make_snapshot(const SnapshotSources& sources) noexcept;

LiveSessionStartupCalibration startup_calibration_from(
    const SonarvelleCalibrationSummary& summary) noexcept;

}  // namespace live
