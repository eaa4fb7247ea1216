/*
 * Turns an accepted adapter into the plain values the session runs on, and sizes the loop's policy
 * and buffers with integer arithmetic that rounds up and guards zero divisors. The adapter is only
 * queried here, never kept, so the returned configuration stays valid after it is destroyed.
 */
#include "adapter_runtime.h"

#include <algorithm>
#include <limits>

namespace live {

int session_chunk_index(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') return chunk_mode_index(kDefaultChunkMode);
  return chunk_mode_index(name);
}

AdapterRuntimeConfiguration runtime_configuration(const SonarvelleLiveAdapter* adapter,
                                                  std::uint32_t sample_rate,
                                                  std::uint32_t render_quantum_frames) {
  AdapterRuntimeConfiguration c;
  c.window_frames = sonarvelle_live_frames_needed(adapter);
  c.steady_state_frames = sonarvelle_live_steady_state_frames(adapter);
  c.calibrated_process_ms = sonarvelle_live_calibrated_process_ms(adapter);
  // Uses the steady-state frames read above, so that query must come first. A calibrated 8 ms
  // still counts as 25 ms; 40 ms counts in full.
  c.target_delay_frames =
      live_calculate_target_delay_frames(sample_rate, c.steady_state_frames, render_quantum_frames,
                                         std::max(c.calibrated_process_ms, 25.0), 5.0);
  c.warmup_ms = sonarvelle_live_warmup_ms(adapter);
  c.model_alignment_ms = sonarvelle_live_model_alignment_ms(adapter);
  c.summary = sonarvelle_live_calibration_summary(adapter);
  char backend[LIVE_SESSION_BACKEND_SIZE] = {};
  sonarvelle_live_backend(adapter, backend, sizeof backend);
  c.backend = backend;
  c.output_sample_rate = sonarvelle_live_output_sample_rate(adapter);
  return c;
}

LivePerformancePolicy session_monitor_policy(std::uint32_t sample_rate,
                                             std::uint32_t steady_state_frames) noexcept {
  std::uint32_t required = 128;
  if (sample_rate != 0 && steady_state_frames != 0) {
    // At 48,000 Hz with 12,000 steady-state frames this gives 24 windows; 96,000 frames give 3,
    // raised to 4.
    const std::uint64_t windows =
        (std::uint64_t{6} * sample_rate + steady_state_frames - 1) / steady_state_frames;
    required = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(windows, 4, 128));
  }
  return LivePerformancePolicy{required, 128, 0.9};
}

std::uint32_t max_window_frames(std::uint32_t initial_window) noexcept {
  // Doubling stops at 262,144, so it cannot wrap; a larger initial window is kept unchanged.
  const std::uint32_t grown = initial_window <= 131'072 ? 2 * initial_window : initial_window;
  return std::max(kMaxAdaptedWindowFrames, grown);
}

std::uint32_t native_output_capacity_frames(std::uint32_t model_rate, std::uint32_t capture_rate,
                                            std::uint32_t max_window) noexcept {
  if (capture_rate == 0) return max_window;
  const std::uint64_t fastest = std::max(model_rate, capture_rate);
  // Model 48,000, capture 44,100 and a 44,100-frame window give 48,000 + 2 frames. A slower model
  // rate still leaves room for the whole window.
  const std::uint64_t frames = (fastest * max_window + capture_rate - 1) / capture_rate + 2;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(frames, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace live
