/*
 * Interpolates between two stored input frames per channel and pulls in the next frame once the
 * phase exceeds 1. Both templates run the same loop on a local copy of phase and report where it
 * ended in runningPhase, leaving phase itself for the caller to advance. The public methods only
 * choose the sample type and the channel layout.
 */
#include "linear_resampler.h"

#include <cmath>
#include <type_traits>

namespace sv {
namespace {

template <class Sample>
inline float toFloat(Sample s) {
  // With the 1/32767 scale, int16 -32768 comes out slightly below -1, at about -1.00003.
  if constexpr (std::is_same_v<Sample, float>) return s;
  else return static_cast<float>(s) * LinearResampler::kInt16Scale;
}

}  // namespace

void LinearResampler::clear() {
  phase = runningPhase = 0.0f;
  produced = consumed = 0;
  for (unsigned c = 0; c < kMaxChannels; ++c) previous_[c] = current_[c] = 0.0f;
}

template <class Sample>
void LinearResampler::planar(const Sample* in, float* out, unsigned channel, unsigned available, unsigned wanted) {
  float t = phase;
  produced = 0;
  // Holds for the early return on exhausted input; a complete fill replaces it with read.
  consumed = available;
  if (wanted == 0) {
    consumed = 0;
    return;
  }
  float& prev = previous_[channel];
  float& cur = current_[channel];
  unsigned read = 0;
  while (produced < wanted) {
    // Strictly above 1, since at t = 1 the output is the current frame and needs no new input.
    // After clear() with ratio 0.5, phases 0, 0.5 and 1 give 0, then 1.5 reads in[0], becomes 0.5
    // and gives half of it.
    while (t > 1.0f) {
      if (read == available) {
        runningPhase = t;  // input exhausted: every frame is in the history
        return;
      }
      t -= 1.0f;
      prev = cur;
      cur = toFloat(in[read++]);
    }
    out[produced++] = std::fma(t, cur - prev, prev);
    t += ratio;
  }
  runningPhase = t;
  consumed = read;
}

template <class Sample>
void LinearResampler::interleaved(const Sample* in, float* const* out, unsigned available, unsigned wanted) {
  float t = phase;
  produced = 0;
  consumed = available;
  if (wanted == 0) {
    consumed = 0;
    return;
  }
  unsigned read = 0;
  while (produced < wanted) {
    while (t > 1.0f) {
      if (read == available) {
        // Kept above 1, so the next fill starts by reading a frame.
        runningPhase = t;
        return;
      }
      t -= 1.0f;
      previous_[0] = current_[0];
      previous_[1] = current_[1];
      current_[0] = toFloat(in[2 * std::size_t{read}]);
      current_[1] = toFloat(in[2 * std::size_t{read} + 1]);
      ++read;
    }
    // Weighting both frames returns the current one exactly at t = 1; the planar formula may
    // differ in the last bits.
    out[0][produced] = std::fma(t, current_[0], previous_[0] * (1.0f - t));
    out[1][produced] = std::fma(t, current_[1], previous_[1] * (1.0f - t));
    ++produced;
    t += ratio;
  }
  runningPhase = t;
  consumed = read;
}

void LinearResampler::floatInterleaved(const float* in, float* const* out, unsigned available, unsigned wanted) {
  interleaved(in, out, available, wanted);
}
void LinearResampler::int16Interleaved(const std::int16_t* in, float* const* out, unsigned available,
                                       unsigned wanted) {
  interleaved(in, out, available, wanted);
}
void LinearResampler::floatPlanar(const float* in, float* out, unsigned channel, unsigned available, unsigned wanted) {
  planar(in, out, channel, available, wanted);
}
void LinearResampler::int16Planar(const std::int16_t* in, float* out, unsigned channel, unsigned available,
                                  unsigned wanted) {
  planar(in, out, channel, available, wanted);
}

}  // namespace sv
