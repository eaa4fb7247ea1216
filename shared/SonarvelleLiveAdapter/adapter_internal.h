// The separation adapter's state. Only the adapter's own sources and its tests include this;
// everyone else sees the opaque handle of MarloLiveCore.h.
#pragma once

#include <MarloLiveCore.h>
#include <sonarvelle/SonarvelleSeparator.h>

#include <cstdint>
#include <memory>
#include <string>

namespace live {

inline constexpr std::uint32_t kStemSlots = LIVE_STEM_SLOT_COUNT;

// Interleaved float input and output (0x14), plus a residual against stem 0 for karaoke
// (0x1814).
inline constexpr std::uint32_t kAdapterBaseOptions =
    kOptionInterleavedInput | kOptionInterleavedOutput;
inline constexpr std::uint32_t kAdapterKaraokeOptions =
    kAdapterBaseOptions | kOptionResidual | kOptionResidualOfStem0;

// Stem slot of a separator stem name, or -1. A null name counts as "".
int stem_slot_of(const char* name) noexcept;

struct SeparatorDeleter {
  void operator()(SonarvelleSeparator* separator) const noexcept;
};

}  // namespace live

struct SonarvelleLiveAdapter {
  std::unique_ptr<SonarvelleSeparator, live::SeparatorDeleter> separator;
  std::string backend;
  std::uint32_t input_sample_rate = 0;
  std::uint32_t separation_type = 0;
  std::uint32_t output_sample_rate = 0;
  std::uint32_t options = 0;
  std::uint32_t window_frames = 1;
  std::uint32_t steady_state_frames = 0;
  std::uint32_t warmup_ms = 0;
  double calibrated_process_ms = 0.0;
  SonarvelleCalibrationSummary summary{};
  double model_alignment_ms = 0.0;

  // Output resampler (the host-rate form): model-rate frames received before the current
  // window, host-rate frames emitted, and the last model-rate frame of every slot.
  std::uint64_t source_position = 0;
  std::uint64_t output_position = 0;
  bool previous_valid = false;
  float previous[live::kStemSlots][2] = {};

  // Separator stem index feeding each slot, -1 when the model has no such stem.
  std::int32_t stem_slots[live::kStemSlots] = {-1, -1, -1, -1, -1};
};

// A loaded model (adapter_model.h): the separator that is only ever cloned, never run.
struct SonarvelleLiveModel {
  std::unique_ptr<SonarvelleSeparator, live::SeparatorDeleter> separator;
  std::uint32_t input_sample_rate = 0;
  std::uint32_t separation_type = 0;
  std::uint64_t load_ns = 0;  // from the creation clock's start to the loaded separator
};
