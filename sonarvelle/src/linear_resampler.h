// LinearResampler: brings input frames from the caller's rate to the model's rate by linear
// interpolation while they are written into the chunk buffer.
//
// The phase is the position of the next output frame, in input frames past the `previous`
// history frame; each output frame advances it by ratio (input rate / model rate). An input
// frame enters the history when the phase passes 1, exactly once across calls. All channels of
// one fill start from the same phase (setPhase before each planar call) and the phase reached
// (runningPhase) becomes the phase of the next fill. After clear() the history is zero, so the
// first output frame is 0.
//
// Each converter reads at most `available` input frames and writes at most `wanted` output
// frames, then sets produced and consumed. When the input runs out before `wanted` frames are
// out, every available frame counts as consumed (they all sit in the history now).
#pragma once

#include <cstdint>

namespace sv {

class LinearResampler {
public:
  static constexpr unsigned kMaxChannels = 16;
  // The single-precision value nearest to 1/32767, applied to int16 samples as they are read.
  static constexpr float kInt16Scale = 1.0f / 32767.0f;

  void clear();  // history, phase and per-call counts to zero; the ratio stays
  float ratio = 0.0f;  // input rate / model rate; 0 means no resampling
  float phase = 0.0f;
  float runningPhase = 0.0f;
  unsigned produced = 0;
  unsigned consumed = 0;

  // Interleaved converters write channels 0 and 1 (left/right) through out[0] and out[1].
  void floatInterleaved(const float* in, float* const* out, unsigned available, unsigned wanted);
  void int16Interleaved(const std::int16_t* in, float* const* out, unsigned available, unsigned wanted);
  // Planar converters handle one channel; call once per channel with the same starting phase.
  void floatPlanar(const float* in, float* out, unsigned channel, unsigned available, unsigned wanted);
  void int16Planar(const std::int16_t* in, float* out, unsigned channel, unsigned available, unsigned wanted);

private:
  template <class Sample>
  void planar(const Sample* in, float* out, unsigned channel, unsigned available, unsigned wanted);
  template <class Sample>
  void interleaved(const Sample* in, float* const* out, unsigned available, unsigned wanted);

  float previous_[kMaxChannels] = {};
  float current_[kMaxChannels] = {};
};

}  // namespace sv
