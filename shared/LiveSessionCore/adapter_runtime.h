// What the live session derives from an accepted adapter, and the session's chunk-mode table.
// Shared by creation, the background preparation of the next chunk mode and the commit.
#pragma once

#include <MarloLiveCore.h>
#include <chunk_modes.h>

#include <cstdint>
#include <memory>
#include <string>

namespace live {

// The session's chunk index is the position in kChunkModes and only grows: 0 overlaps most
// (one inference per 1/64 chunk), kLastChunkIndex is the model's own overlap.
inline constexpr std::uint32_t kLastChunkIndex = kChunkModeCount - 1;

inline constexpr SonarvelleCalibrationPolicy kSessionCalibrationPolicy{2, 8, 0.7, 0.9};

// Largest window an adaptation may bring; the loop's buffers hold at least this many frames.
inline constexpr std::uint32_t kMaxAdaptedWindowFrames = 262'144;

// Session chunk index of a name: null or "" is chunk64X (0); -1 for an unknown name.
int session_chunk_index(const char* name) noexcept;

struct AdapterDeleter {
  void operator()(SonarvelleLiveAdapter* adapter) const noexcept {
    sonarvelle_live_destroy(adapter);
  }
};
using AdapterPtr = std::unique_ptr<SonarvelleLiveAdapter, AdapterDeleter>;

struct AdapterRuntimeConfiguration {
  std::uint32_t window_frames = 0;
  std::uint32_t steady_state_frames = 0;
  std::uint32_t target_delay_frames = 0;
  std::uint32_t warmup_ms = 0;
  double model_alignment_ms = 0.0;
  double calibrated_process_ms = 0.0;
  SonarvelleCalibrationSummary summary{};
  std::string backend;                   // at most 127 characters
  std::uint32_t output_sample_rate = 0;  // the model rate
};

// Playout delay = render quantum + 2 x steady-state frames + max(calibrated ms, 25) + 5 ms.
AdapterRuntimeConfiguration runtime_configuration(const SonarvelleLiveAdapter* adapter,
                                                  std::uint32_t sample_rate,
                                                  std::uint32_t render_quantum_frames);

// {ceil(6 s of windows) clamped to 4..128 (128 without a rate or window), 128, 0.9}.
LivePerformancePolicy session_monitor_policy(std::uint32_t sample_rate,
                                             std::uint32_t steady_state_frames) noexcept;

// Buffers of the inference loop, sized once from the initial window.
std::uint32_t max_window_frames(std::uint32_t initial_window) noexcept;
std::uint32_t native_output_capacity_frames(std::uint32_t model_rate, std::uint32_t capture_rate,
                                            std::uint32_t max_window) noexcept;

}  // namespace live
