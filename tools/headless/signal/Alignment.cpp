/*
 * Finds where a recorded segment sits in a looping source and measures how closely the two agree
 * there. An FFT correlation picks the best whole frame, direct sums in double around it give the
 * fraction, and the comparison then reads the source at that position through one set of
 * windowed-sinc weights. Source reads go through at(), which wraps, so positions before the start
 * or past the end are valid throughout.
 */
#include "Alignment.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include <pffft.h>

namespace headless {
namespace {

constexpr int kHalfTaps = 48;
// The table lookup rounds |x| × 512; as |x| stays below 48, the largest index is 24576, the last
// of the table's 24577 entries.
constexpr int kKernelSteps = 512;  // window samples per frame
constexpr double kKaiserBeta = 10;

// Power series of the modified Bessel function: term k is the one before times (x / 2k)², and the
// sum ends once a term is too small to change a double. For x = 10 the terms grow until k = 5,
// then shrink fast.
double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

struct AlignedFree {
  void operator()(float* p) const { pffft_aligned_free(p); }
};
using Buffer = std::unique_ptr<float[], AlignedFree>;
// PFFFT needs memory aligned for SIMD, hence its own allocator and deleter. The zeros matter: they
// are the padding behind whatever is copied in.
Buffer alignedBuffer(std::size_t n) {
  auto* p = static_cast<float*>(pffft_aligned_malloc(n * sizeof(float)));
  std::fill(p, p + n, 0.0f);
  return Buffer(p);
}

// Σ segment[i] × source(p + i), in double.
double correlationAt(const std::vector<float>& segment, const SourceTrack& source, std::int64_t p) {
  const auto x = source.mono(p, segment.size());
  double acc = 0;
  for (std::size_t i = 0; i < segment.size(); ++i) acc += static_cast<double>(segment[i]) * x[i];
  return acc;
}

}  // namespace

SourceTrack::SourceTrack(Audio source) : audio_(std::move(source)) {
  kernel_.resize(kHalfTaps * kKernelSteps + 1);
  const double norm = besselI0(kKaiserBeta);
  for (std::size_t i = 0; i < kernel_.size(); ++i) {
    // r goes from 0 at the centre, where the window is 1, to 1 at the edge, where it is 1 /
    // I0(10), about 0.00036.
    const double r = static_cast<double>(i) / (kHalfTaps * kKernelSteps);
    kernel_[i] = besselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1 - r * r))) / norm;
  }
}

float SourceTrack::at(std::int64_t i, int c) const {
  const std::int64_t n = length();
  if (n == 0) return 0;
  // The remainder keeps the sign of i: with n = 100, i = -1 gives -1, which becomes 99.
  std::int64_t k = i % n;
  if (k < 0) k += n;
  return audio_.samples[2 * static_cast<std::size_t>(k) + static_cast<std::size_t>(c)];
}

std::vector<double> SourceTrack::weights(double frac) const {
  std::vector<double> w(2 * kHalfTaps);
  for (int k = -kHalfTaps + 1; k <= kHalfTaps; ++k) {
    // x is never 0 because frac lies strictly between 0 and 1: at 0.25 it runs from -47.25 to
    // 47.75. A frac of 0 would divide 0 by 0 at k = 0, so callers handle whole positions
    // themselves.
    const double x = k - frac;  // distance from p to frame floor(p) + k
    const double window = kernel_[static_cast<std::size_t>(std::lround(std::abs(x) * kKernelSteps))];
    w[static_cast<std::size_t>(k + kHalfTaps - 1)] = window * std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
  }
  return w;
}

double SourceTrack::interpolated(double p, int c) const {
  const double base = std::floor(p);
  const auto i0 = static_cast<std::int64_t>(base);
  if (p == base) return at(i0, c);
  const auto w = weights(p - base);
  double acc = 0;
  for (std::size_t k = 0; k < w.size(); ++k) acc += w[k] * at(i0 - kHalfTaps + 1 + static_cast<std::int64_t>(k), c);
  return acc;
}

std::vector<float> SourceTrack::mono(std::int64_t from, std::size_t count) const {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto f = from + static_cast<std::int64_t>(i);
    out[i] = 0.5f * (at(f, 0) + at(f, 1));
  }
  return out;
}

std::vector<float> monoOf(const Audio& audio, std::size_t from, std::size_t count) {
  std::vector<float> out(count);
  // Frames past the recording's end stay 0, so the result holds `count` values in any case.
  for (std::size_t i = 0; i < count && from + i < audio.frames(); ++i)
    out[i] = 0.5f * (audio.samples[2 * (from + i)] + audio.samples[2 * (from + i) + 1]);
  return out;
}

double bestSourcePosition(const std::vector<float>& segment, const SourceTrack& source, std::int64_t lo,
                          std::int64_t hi) {
  if (hi < lo) std::swap(lo, hi);
  const std::size_t m = segment.size();
  const auto span = static_cast<std::size_t>(hi - lo) + m;
  // The FFT's correlation is circular; room for span + m frames keeps the segment's end from
  // wrapping onto the source's start. With hi - lo = 100 and m = 1000, span is 1100 and n becomes
  // 4096.
  std::size_t n = 64;
  while (n < span + m) n *= 2;
  PFFFT_Setup* setup = pffft_new_setup(static_cast<int>(n), PFFFT_REAL);
  auto x = alignedBuffer(n), y = alignedBuffer(n), fx = alignedBuffer(n), fy = alignedBuffer(n),
       work = alignedBuffer(n);
  const auto xs = source.mono(lo, span);
  std::copy(xs.begin(), xs.end(), x.get());
  std::copy(segment.begin(), segment.end(), y.get());
  pffft_transform_ordered(setup, x.get(), fx.get(), work.get(), PFFFT_FORWARD);
  pffft_transform_ordered(setup, y.get(), fy.get(), work.get(), PFFFT_FORWARD);
  // X × conj(Y): DC and Nyquist are real and packed first; then (re, im) pairs.
  fx[0] *= fy[0];
  fx[1] *= fy[1];
  for (std::size_t k = 2; k < n; k += 2) {
    const float ar = fx[k], ai = fx[k + 1], br = fy[k], bi = fy[k + 1];
    fx[k] = ar * br + ai * bi;
    fx[k + 1] = ai * br - ar * bi;
  }
  // PFFFT does not scale the way back, so x holds n times the correlation; only where it is
  // largest counts here.
  pffft_transform_ordered(setup, fx.get(), x.get(), work.get(), PFFFT_BACKWARD);
  pffft_destroy_setup(setup);
  std::size_t best = 0;
  for (std::size_t k = 1; k <= static_cast<std::size_t>(hi - lo); ++k)
    if (x[k] > x[best]) best = k;
  // Refine in double around the peak.
  const std::int64_t p = lo + static_cast<std::int64_t>(best);
  const double c0 = correlationAt(segment, source, p - 1), c1 = correlationAt(segment, source, p),
               c2 = correlationAt(segment, source, p + 1);
  // Negative only when the three values bend downwards, as at a peak. For 8, 10, 9 it is -3 and
  // the shift is 0.5 × (8 - 9) / -3, about 0.17 towards the larger neighbour. A shift beyond half
  // a frame means p is not the top of the three, and p is kept as it is.
  const double denominator = c0 - 2 * c1 + c2;
  double shift = denominator < 0 ? 0.5 * (c0 - c2) / denominator : 0;
  if (std::abs(shift) > 0.5) shift = 0;
  return static_cast<double>(p) + shift;
}

double decibels(double ratio) {
  // Written as a negation so that NaN ends here too.
  if (!(ratio > 1e-20)) return -200;
  return 10 * std::log10(ratio);
}

double Comparison::levelDb() const { return decibels(reference > 0 ? recorded / reference : 0); }

double Comparison::residualDb(double gain) const {
  const double scaled = gain * gain * reference;
  // A silent source or a gain of 0 leaves nothing to divide by: 200 then stands for a residual
  // with no reference, -200 for silence on both sides.
  if (scaled <= 0) return residual > 0 ? 200 : -200;
  return decibels(residual / scaled);
}

Comparison compareWithSource(const Audio& recording, std::size_t from, std::size_t count, const SourceTrack& source,
                             double p, double gain) {
  Comparison out;
  // A position within a thousandth of a frame of an integer reads the source as it is.
  const double rounded = std::round(p);
  if (std::abs(p - rounded) < 1e-3) p = rounded;
  // The fraction is the same for every frame: one set of weights serves the whole segment.
  const double base = std::floor(p);
  const auto i0 = static_cast<std::int64_t>(base);
  const std::vector<double> w = p == base ? std::vector<double>{} : source.weights(p - base);
  const auto sourceAt = [&](std::int64_t i, int c) {
    // Empty weights mark a whole position.
    if (w.empty()) return static_cast<double>(source.at(i, c));
    double acc = 0;
    for (std::size_t k = 0; k < w.size(); ++k) acc += w[k] * source.at(i - kHalfTaps + 1 + static_cast<std::int64_t>(k), c);
    return acc;
  };
  // Stops at the recording's end, so the sums may cover fewer than `count` frames.
  for (std::size_t i = 0; i < count && from + i < recording.frames(); ++i) {
    for (int c = 0; c < 2; ++c) {
      const double x = recording.samples[2 * (from + i) + static_cast<std::size_t>(c)];
      const double s = sourceAt(i0 + static_cast<std::int64_t>(i), c);
      out.recorded += x * x;
      out.reference += s * s;
      out.residual += (x - gain * s) * (x - gain * s);
    }
  }
  return out;
}

}  // namespace headless
