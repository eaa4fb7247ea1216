// Block transforms: F frames per chunk, frame t centred on sample hop * t, hop = N / (F - 1).
// Both chunk edges are reflection-padded (position -k holds x[k], position N-1+k holds
// x[N-1-k]), so the first and last frames see a mirrored signal rather than zeros, and the
// inverse divides by the window-square sum S[n] of the frames that reach each sample.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "stft.h"

namespace sv {
namespace {

// Sample at position pos (-B .. N-1+B) of a reflection-padded chunk of n samples.
inline float reflected(const float* x, std::int64_t pos, std::int64_t n) {
  // The mirror leaves out the edge sample itself. With N = 64, position -1 reads x[1], while
  // position 64 reads x[126 - 64] = x[62]. One reflection is enough because the constructor's
  // geometry check demands N > B and positions reach at most B past either edge.
  if (pos < 0) return x[-pos];
  if (pos >= n) return x[2 * (n - 1) - pos];
  return x[pos];
}

}  // namespace

// The hop is computed before the body can reject the geometry, so the conditional keeps frames = 1
// from dividing by zero. Each early return leaves ok_ false, and ok_ is set only once the FFT and
// all buffers exist.
BlockStft::BlockStft(unsigned chunk, unsigned channels, unsigned frames, unsigned numBins, bool normalized)
    : channels_(channels), chunk_(chunk), hop_(frames > 1 ? chunk / (frames - 1) : 0), b_(numBins & ~1u),
      frames_(frames) {
  scale_ = normalized ? 1.0f / std::sqrt(static_cast<float>(2 * b_)) : 1.0f;
  if (frames < 2 || transformGeometryError(chunk, frames, numBins)) return;
  fft_ = std::make_unique<RealFft>(2 * b_);
  if (!fft_->ok()) return;
  if (!fftIn_.allocate(2 * b_) || !fftOut_.allocate(2 * b_) || !window_.allocate(2 * b_)) return;
  fillHannWindow(window_.data(), 2 * b_);
  ok_ = true;
}

bool BlockStft::forward(const float* input, float* tensor, bool withNyquist, bool complexdim) {
  const TensorLayout layout{frames_, withNyquist ? b_ + 1 : b_, complexdim};
  const std::int64_t n = chunk_, b = b_;
  const float* w = window_.data();
  float* in = fftIn_.data();
  float* out = fftOut_.data();
  bool silent = true;
  for (unsigned c = 0; c < channels_; ++c) {
    const float* x = input + std::size_t{c} * chunk_;
    // The scan stops at the first nonzero sample and, as silent is never set back to true, later
    // channels are then skipped. Silence does not shorten the work: the tensor is filled either
    // way.
    for (unsigned i = 0; i < chunk_ && silent; ++i) silent = x[i] == 0.0f;
    for (unsigned t = 0; t < frames_; ++t) {
      // Frame t spans positions start .. start + 2B - 1. With B = 16, N = 64, F = 5 the hop is 16:
      // frame 0 starts at -16, so lo = 16 and its first half is mirrored; frame 4 starts at 48, so
      // hi = 16 and its second half is.
      const std::int64_t start = static_cast<std::int64_t>(hop_) * t - b;
      // Inner part straight from the chunk; the padded ends through the reflection.
      const std::int64_t lo = std::max<std::int64_t>(0, -start);
      const std::int64_t hi = std::min<std::int64_t>(2 * b, n - start);
      for (std::int64_t i = 0; i < lo; ++i) in[i] = reflected(x, start + i, n) * w[i];
      for (std::int64_t i = lo; i < hi; ++i) in[i] = x[start + i] * w[i];
      for (std::int64_t i = std::max(lo, hi); i < 2 * b; ++i) in[i] = reflected(x, start + i, n) * w[i];
      fft_->forward(in, out);
      float* re = tensor + layout.re(c, t, 0);
      float* im = tensor + layout.im(c, t, 0);
      const std::size_t step = layout.step();
      // The real FFT packs two purely real bins into its first pair: out[0] is DC and out[1] is
      // Nyquist.
      re[0] = out[0] * scale_;
      im[0] = 0.0f;
      for (unsigned k = 1; k < b_; ++k) {
        re[k * step] = out[2 * k] * scale_;
        im[k * step] = out[2 * k + 1] * scale_;
      }
      // Without Nyquist a row is only B bins wide, so in the plane layout index B would already be
      // bin 0 of the next frame.
      if (withNyquist) {
        re[b_ * step] = out[1] * scale_;
        im[b_ * step] = 0.0f;
      }
    }
  }
  return silent;
}

BlockIstft::BlockIstft(unsigned chunk, unsigned channels, unsigned reconstructed, const void* extra,
                       std::size_t extraBytes, unsigned frames, unsigned numBins, bool normalized)
    : chunk_(chunk), channels_(channels), reconstructed_(reconstructed), frames_(frames), b_(numBins & ~1u),
      hop_(frames > 1 ? chunk / (frames - 1) : 0) {
  if (frames < 2 || channels == 0 || transformGeometryError(chunk, frames, numBins)) return;
  fft_ = std::make_unique<RealFft>(2 * b_);
  if (!fft_->ok()) return;
  const std::size_t perBin = std::size_t{2} * reconstructed * (b_ + 1);  // P
  const std::size_t twoB = 2 * b_;
  if (!factors_.allocate(perBin + 2 * std::size_t{frames}) || !fftIn_.allocate(twoB) || !fftOut_.allocate(twoB) ||
      !table_.allocate(std::size_t{frames} * twoB))
    return;

  float* f = factors_.data();
  std::fill(f, f + perBin + frames, 1.0f);  // per-bin factors and per-frame divisors; weights stay 0
  // The block is read as 2R(B+1) per-bin factors, F divisors, then F weights: R = 2, B = 16, F = 5
  // gives 68 + 5 + 5 = 78 floats. On a length mismatch the defaults stay, and the zero weights
  // make the mixture term vanish.
  if (extra && extraBytes / 4 == perBin + 2 * std::size_t{frames}) {
    const auto* bytes = static_cast<const unsigned char*>(extra);
    for (std::size_t i = 0; i < perBin + 2 * std::size_t{frames}; ++i) {
      float e;
      std::memcpy(&e, bytes + 4 * i, 4);
      // Factors and divisors are kept as reciprocals so that inverse() only multiplies: a stored 4
      // becomes 0.25. The weights are kept as read.
      f[i] = i < perBin + frames ? 1.0f / e : e;
    }
  }

  // Window-square sum over the frames that reach each sample, then the synthesis table.
  AlignedBuffer<float> window, reciprocal;
  if (!window.allocate(twoB) || !reciprocal.allocate(chunk)) return;
  fillHannWindow(window.data(), 2 * b_);
  const std::int64_t n = chunk, b = b_;
  float* s = reciprocal.data();
  for (unsigned t = 0; t < frames; ++t) {
    const std::int64_t start = static_cast<std::int64_t>(hop_) * t - b;
    for (std::int64_t i = std::max<std::int64_t>(0, -start); i < 2 * b && start + i < n; ++i)
      s[start + i] += window[i] * window[i];
  }
  // An unscaled forward and backward pair gains 2B. The normalized forward has already divided by
  // sqrt(2B), leaving sqrt(2B) to remove: for 2B = 4096, scale_ is 1/64 and k is 64.
  const float k = normalized ? std::sqrt(static_cast<float>(2 * b_)) : static_cast<float>(2 * b_);
  for (unsigned i = 0; i < chunk; ++i) {
    if (!(s[i] > 0.0f)) return;  // a sample no window reaches cannot be reconstructed
    s[i] = 1.0f / (k * s[i]);
  }
  for (unsigned t = 0; t < frames; ++t) {
    const std::int64_t start = static_cast<std::int64_t>(hop_) * t - b;
    float* row = table_.data() + std::size_t{t} * twoB;
    // Entries outside the chunk are not filled; inverse() uses the same bounds and so never reads
    // them.
    for (std::int64_t i = std::max<std::int64_t>(0, -start); i < 2 * b && start + i < n; ++i)
      row[i] = window[i] * s[start + i];
  }
  ok_ = true;
}

void BlockIstft::copyStateFrom(const Istft& other) {
  const auto* source = dynamic_cast<const BlockIstft*>(&other);
  // A transform of another type or factor count leaves the current factors in place. The copied
  // values are already reciprocals and must not be inverted again.
  if (!source || !ok_ || !source->ok_ || source->factors_.size() != factors_.size()) return;
  std::memcpy(factors_.data(), source->factors_.data(), sizeof(float) * factors_.size());
}

void BlockIstft::inverse(float* outputTensor, const float* mixture, int residualSelector, float* stems,
                         bool withNyquist, bool complexdim, float* inputTensor) {
  const unsigned width = withNyquist ? b_ + 1 : b_;
  const TensorLayout layout{frames_, width, complexdim};
  const std::size_t perBin = std::size_t{2} * reconstructed_ * (b_ + 1);
  const float* g = factors_.data() + perBin;
  const float* m = g + frames_;
  // Frames are overlap-added into these R regions, so they must start at zero. The residual
  // regions are assigned, not accumulated.
  std::memset(stems, 0, sizeof(float) * reconstructed_ * std::size_t{chunk_});

  // Mixture weighting, in place: (re, im) -> ((re - im) m, (re + im) m).
  const std::size_t step = layout.step();
  for (unsigned c = 0; c < channels_; ++c) {
    for (unsigned t = 0; t < frames_; ++t) {
      float* re = inputTensor + layout.re(c, t, 0);
      float* im = inputTensor + layout.im(c, t, 0);
      const float mt = m[t];
      for (unsigned k = 0; k < width; ++k) {
        // Both parts are saved first because the first write would spoil the second. For example,
        // (3, 1) with weight 0.5 becomes (1, 2). The input tensor is changed for good, so each
        // call needs a fresh forward result.
        const float r = re[k * step], i = im[k * step];
        re[k * step] = (r - i) * mt;
        im[k * step] = (r + i) * mt;
      }
    }
  }

  // Per-bin factors use B+1 bins per channel in either layout, whatever the tensor width.
  const TensorLayout factorLayout{1, b_ + 1, complexdim};
  const std::int64_t n = chunk_, b = b_;
  float* z = fftIn_.data();
  float* y = fftOut_.data();
  for (unsigned o = 0; o < reconstructed_; ++o) {
    // Output blocks are ordered stem * C + channel, so the remainder picks the mixture channel to
    // subtract: with C = 2, block 3 uses channel 1.
    const unsigned a = o % channels_;
    const float* fre = factors_.data() + factorLayout.re(o, 0, 0);
    const float* fim = factors_.data() + factorLayout.im(o, 0, 0);
    float* out = stems + std::size_t{o} * chunk_;
    for (unsigned t = 0; t < frames_; ++t) {
      const float gt = g[t];
      const float* bre = outputTensor + layout.re(o, t, 0);
      const float* bim = outputTensor + layout.im(o, t, 0);
      const float* are = inputTensor + layout.re(a, t, 0);
      const float* aim = inputTensor + layout.im(a, t, 0);
      z[0] = (bre[0] - are[0]) * fre[0] * gt;
      for (unsigned k = 1; k < b_; ++k) {
        const std::size_t i = k * step;
        z[2 * k] = (bre[i] - are[i]) * fre[i] * gt;
        z[2 * k + 1] = (bim[i] - aim[i]) * fim[i] * gt;
      }
      z[1] = withNyquist ? (bre[b_ * step] - are[b_ * step]) * gt * fre[b_ * step] : 0.0f;
      fft_->backward(z, y);
      const std::int64_t start = static_cast<std::int64_t>(hop_) * t - b;
      const float* row = table_.data() + std::size_t{t} * 2 * b_;
      const std::int64_t lo = std::max<std::int64_t>(0, -start);
      const std::int64_t hi = std::min<std::int64_t>(2 * b, n - start);
      float* dst = out + start;
      for (std::int64_t i = lo; i < hi; ++i) dst[i] += y[i] * row[i];
    }
  }

  // This runs last because it subtracts finished stems. It uses the time-domain mixture, which the
  // weighting above does not touch.
  if (mixture) computeResidual(mixture, residualSelector, stems, chunk_, channels_, reconstructed_);
}

}  // namespace sv
