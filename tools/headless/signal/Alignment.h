// Lining a recording up with the source it should contain.
//
// A SourceTrack is the source at the recording's rate, read as looping (the simulated server
// loops it) and at fractional positions (windowed-sinc interpolation, Kaiser window, 48 taps
// each side: under −70 dB of error for content below a third of the rate). Positions are source
// frames; the recording's frame f "holds source position p + (f − from)" for a segment that
// starts at `from`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "HeadlessAudio.h"

namespace headless {

class SourceTrack {
 public:
  explicit SourceTrack(Audio source);

  double rate() const { return audio_.rate; }
  std::int64_t length() const { return static_cast<std::int64_t>(audio_.frames()); }
  // Channel `c` at integer frame `i`, wrapping around the loop.
  float at(std::int64_t i, int c) const;
  // Channel `c` at fractional frame `p`.
  double interpolated(double p, int c) const;
  // The interpolation weights for a fraction `frac` in (0, 1), taps −47 … 48 around floor(p);
  // interpolated(p, c) is Σ weights[k] × at(floor(p) − 47 + k, c).
  std::vector<double> weights(double frac) const;
  // (left + right) ÷ 2 from frame `from` on, `count` frames, wrapping.
  std::vector<float> mono(std::int64_t from, std::size_t count) const;

 private:
  Audio audio_;
  std::vector<double> kernel_;  // the Kaiser window over [−taps, taps], sampled finely
};

// (left + right) ÷ 2 of `audio`'s frames [from, from + count).
std::vector<float> monoOf(const Audio& audio, std::size_t from, std::size_t count);

// The source position p in [lo, hi] at which `segment` (mono recording frames) correlates best
// with the source, refined to a fraction of a frame (a parabola through the peak and its two
// neighbours). FFT cross-correlation (PFFFT), so wide searches stay cheap.
double bestSourcePosition(const std::vector<float>& segment, const SourceTrack& source, std::int64_t lo,
                          std::int64_t hi);

// Energies of the recording's frames [from, from + count) against gain × the source from
// position `p` on, both channels.
struct Comparison {
  double recorded = 0;   // Σ x²
  double reference = 0;  // Σ (source)² (without the gain)
  double residual = 0;   // Σ (x − gain × source)²

  Comparison& operator+=(const Comparison& o) {
    recorded += o.recorded;
    reference += o.reference;
    residual += o.residual;
    return *this;
  }
  // 10 log10(recorded ÷ reference): the level of the recording against the source.
  double levelDb() const;
  // 10 log10(residual ÷ (gain² × reference)), floored at −200 dB.
  double residualDb(double gain) const;
};
Comparison compareWithSource(const Audio& recording, std::size_t from, std::size_t count, const SourceTrack& source,
                             double p, double gain);

// 10 log10 of a ratio, floored at −200 dB (0 ÷ 0 too).
double decibels(double ratio);

}  // namespace headless
