// Frame transforms (one frame per chunk). Timing, H = B/2 new samples per call:
//
//   call n input:              [ q(n-3) | q(n-2) | q(n-1) | q(n) ]   one frame of 2B = 4H samples
//   call n output:  q(n-3) = head of frame n + overlap of frames n-1, n-2, n-3 (the ring)
//
// so the pair delays the signal by exactly 3H samples. Hann squared at a quarter hop sums to
// 1.5, which the synthesis window's 2/3 undoes together with the backward FFT's 1/(2B).
#include <cmath>
#include <cstring>

#include "stft.h"

namespace sv {

FrameStft::FrameStft(unsigned numBins, unsigned channels)
    : b_(numBins & ~1u), channels_(channels), h_(b_ / 2) {
  if (b_ == 0 || b_ % 16 != 0 || channels == 0) return;
  fft_ = std::make_unique<RealFft>(2 * b_);
  if (!fft_->ok()) return;
  if (!history_.allocate(std::size_t{4} * h_ * channels) || !fftIn_.allocate(2 * b_) || !fftOut_.allocate(2 * b_) ||
      !window_.allocate(2 * b_))
    return;
  fillHannWindow(window_.data(), 2 * b_);
  ok_ = true;
}

bool FrameStft::forward(const float* input, float* tensor, bool withNyquist, bool complexdim) {
  const TensorLayout layout{1, withNyquist ? b_ + 1 : b_, complexdim};
  const float* w = window_.data();
  float* in = fftIn_.data();
  float* out = fftOut_.data();
  for (unsigned c = 0; c < channels_; ++c) {
    float* ring = history_.data() + std::size_t{4} * h_ * c;
    const float* fresh = input + std::size_t{c} * h_;
    for (unsigned part = 0; part < 3; ++part) {
      const float* slot = ring + std::size_t{(quarter_ + part) % 4} * h_;
      for (unsigned i = 0; i < h_; ++i) in[part * h_ + i] = slot[i] * w[part * h_ + i];
    }
    for (unsigned i = 0; i < h_; ++i) in[3 * h_ + i] = fresh[i] * w[3 * h_ + i];
    std::memcpy(ring + std::size_t{(quarter_ + 3) % 4} * h_, fresh, sizeof(float) * h_);

    fft_->forward(in, out);
    tensor[layout.re(c, 0, 0)] = out[0];
    tensor[layout.im(c, 0, 0)] = 0.0f;
    for (unsigned k = 1; k < b_; ++k) {
      tensor[layout.re(c, 0, k)] = out[2 * k];
      tensor[layout.im(c, 0, k)] = out[2 * k + 1];
    }
    if (withNyquist) {
      tensor[layout.re(c, 0, b_)] = out[1];
      tensor[layout.im(c, 0, b_)] = 0.0f;
    }
  }
  quarter_ = (quarter_ + 1) % 4;
  return false;
}

FrameIstft::FrameIstft(unsigned numBins, unsigned reconstructed)
    : b_(numBins & ~1u), reconstructed_(reconstructed), h_(b_ / 2) {
  if (b_ == 0 || b_ % 16 != 0) return;
  fft_ = std::make_unique<RealFft>(2 * b_);
  if (!fft_->ok()) return;
  if (!ring_.allocate(std::size_t{4} * h_ * reconstructed) || !fftIn_.allocate(2 * b_) ||
      !fftOut_.allocate(2 * b_) || !synthesis_.allocate(2 * b_))
    return;
  fillHannWindow(synthesis_.data(), 2 * b_);
  const float gain = (1.0f / static_cast<float>(2 * b_)) * 0.6666667f;
  for (unsigned n = 0; n < 2 * b_; ++n) synthesis_[n] *= gain;
  ok_ = true;
}

void FrameIstft::inverse(float* outputTensor, const float*, int, float* stems, bool withNyquist, bool complexdim,
                         float*) {
  const TensorLayout layout{1, withNyquist ? b_ + 1 : b_, complexdim};
  const float* g = synthesis_.data();
  float* in = fftIn_.data();
  float* y = fftOut_.data();
  for (unsigned o = 0; o < reconstructed_; ++o) {
    in[0] = outputTensor[layout.re(o, 0, 0)];
    in[1] = withNyquist ? outputTensor[layout.re(o, 0, b_)] : 0.0f;
    for (unsigned k = 1; k < b_; ++k) {
      in[2 * k] = outputTensor[layout.re(o, 0, k)];
      in[2 * k + 1] = outputTensor[layout.im(o, 0, k)];
    }
    fft_->backward(in, y);

    float* ring = ring_.data() + std::size_t{4} * h_ * o;
    float* s0 = ring + std::size_t{quarter_} * h_;
    float* s1 = ring + std::size_t{(quarter_ + 1) % 4} * h_;
    float* s2 = ring + std::size_t{(quarter_ + 2) % 4} * h_;
    float* s3 = ring + std::size_t{(quarter_ + 3) % 4} * h_;
    float* out = stems + std::size_t{o} * h_;
    for (unsigned i = 0; i < h_; ++i) {
      out[i] = std::fma(y[i], g[i], s0[i]);
      s1[i] += y[h_ + i] * g[h_ + i];
      s2[i] += y[2 * h_ + i] * g[2 * h_ + i];
      s3[i] = y[3 * h_ + i] * g[3 * h_ + i];
    }
  }
  quarter_ = (quarter_ + 1) % 4;
}

}  // namespace sv
