// The separation adapter's state. Only the adapter's own sources and its tests include this;
// everyone else sees the opaque handle of MarloLiveCore.h.
#pragma once

#include <MarloLiveCore.h>

#include <cstdint>
#include <memory>
#include <string>

class SonarvelleSeparator;

namespace live {

inline constexpr std::uint32_t kStemSlots = LIVE_STEM_SLOT_COUNT;

// Option flag of a chunk-mode name (the separator's chunk bits; chunkNormal is 0).
struct AdapterChunkMode {
  const char* name;
  std::uint32_t flag;
};
inline constexpr AdapterChunkMode kAdapterChunkModes[] = {
    {"chunkNormal", 0x0}, {"chunk2X", 0x20},   {"chunk4X", 0x40},   {"chunk8X", 0x80},
    {"chunk16X", 0x100},  {"chunk32X", 0x200}, {"chunk64X", 0x400},
};

// Interleaved float input and output, plus a residual against stem 0 for karaoke.
inline constexpr std::uint32_t kAdapterBaseOptions = 0x14;
inline constexpr std::uint32_t kAdapterKaraokeOptions = 0x1814;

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
