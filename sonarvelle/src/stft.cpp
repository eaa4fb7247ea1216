#include "stft.h"

#include <cmath>
#include <vector>

namespace sv {

void fillHannWindow(float* w, unsigned twoB) {
  const double b = twoB / 2.0;
  for (unsigned n = 0; n < twoB; ++n) w[n] = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * n / b));
}

namespace {

// True when every sample 0 .. N-1 lies strictly inside some frame's window (w[0] is the only
// zero of the periodic window, so a frame covers positions start+1 .. start+2B-1 with weight).
bool blockWindowsCoverChunk(unsigned chunk, unsigned frames, unsigned b) {
  const std::uint64_t hop = chunk / (frames - 1);
  std::uint64_t coveredTo = 0;  // samples 0 .. coveredTo-1 carry weight so far
  for (std::uint64_t t = 0; t < frames; ++t) {
    const std::int64_t first = static_cast<std::int64_t>(hop * t) - static_cast<std::int64_t>(b) + 1;
    const std::int64_t end = static_cast<std::int64_t>(hop * t) + static_cast<std::int64_t>(b);
    if (first > static_cast<std::int64_t>(coveredTo)) return false;
    if (end > static_cast<std::int64_t>(coveredTo)) coveredTo = static_cast<std::uint64_t>(end);
  }
  return coveredTo >= chunk;
}

}  // namespace

const char* transformGeometryError(unsigned chunk, unsigned frames, unsigned numBins) {
  const unsigned b = numBins & ~1u;
  if (b == 0 || b % 16 != 0) return "bins not a multiple of 16";
  // PFFFT's real transform of 2B = 32 m needs m made of the factors 2, 3 and 5.
  unsigned m = b / 16;
  for (unsigned f : {2u, 3u, 5u})
    while (m % f == 0) m /= f;
  if (m != 1) return "FFT size not made of the factors 2, 3 and 5";
  if (frames == 0) return "no frames";
  if (frames == 1) return chunk == b / 2 ? nullptr : "frame model chunk is not B/2";
  if (chunk <= b) return "chunk not longer than the window half";
  if (!blockWindowsCoverChunk(chunk, frames, b)) return "windows leave samples uncovered";
  return nullptr;
}

void computeResidual(const float* mixture, int residualSelector, float* stems, unsigned chunk, unsigned channels,
                     unsigned reconstructed) {
  float* residual = stems + std::size_t{reconstructed} * chunk;
  const std::int64_t first = static_cast<std::int64_t>(residualSelector) * channels;
  const bool single = residualSelector >= 0 && first < static_cast<std::int64_t>(reconstructed);
  for (unsigned c = 0; c < channels; ++c) {
    const float* mix = mixture + std::size_t{c} * chunk;
    float* out = residual + std::size_t{c} * chunk;
    if (single) {
      const float* s = stems + (static_cast<std::size_t>(first) + c) * chunk;
      for (unsigned n = 0; n < chunk; ++n) out[n] = mix[n] - s[n];
      continue;
    }
    for (unsigned n = 0; n < chunk; ++n) out[n] = mix[n];
    for (unsigned j = c; j < reconstructed; j += channels) {
      const float* s = stems + std::size_t{j} * chunk;
      for (unsigned n = 0; n < chunk; ++n) out[n] -= s[n];
    }
  }
}

}  // namespace sv
