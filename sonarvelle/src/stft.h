// The spectral front and back ends of the separator: one chunk of time samples becomes the
// model's input tensor, and the model's output tensor becomes one time signal per stem channel.
//
// Symbols: B = numBins with its lowest bit cleared (the FFT size is 2B); W = B + 1 with the
// Nyquist bin, B without; C input channels; R reconstructed channels; F frames per chunk;
// N chunk frames.
//
// Tensor layout (input tensor: C channel blocks; output tensor: R blocks, o = stem * C + ch):
//   planes (complexdim false):  per block a real plane of F x W floats, then an imaginary plane;
//   interleaved (complexdim true): per block F x W (re, im) pairs; both frame-major.
// Bin 0 holds DC with imaginary 0, bins 1 .. B-1 the FFT values, bin B (with Nyquist only) the
// Nyquist value with imaginary 0.
//
// Two families:
//   frame transforms (F = 1): one frame of 2B samples per chunk of H = B/2 new samples,
//     overlap-added across chunks; the pair delays the signal by exactly 3H samples.
//   block transforms (F >= 2): F frames centred at hop * t (hop = N / (F - 1)) with reflection
//     padding at both chunk edges, each chunk handled on its own.
//
// Nothing here allocates after construction. Construction can fail (a geometry the transform
// cannot serve, or no memory): ok() tells, and a transform that is not ok must not be used.
#pragma once

#include <cstdint>
#include <memory>

#include "aligned_buffer.h"
#include "real_fft.h"

namespace sv {

// The periodic Hann window of length 2B, w[n] = 0.5 - 0.5 cos(pi n / B), computed in double.
void fillHannWindow(float* w, unsigned twoB);

// Where bin k of frame t of channel block ch lies in a tensor.
struct TensorLayout {
  unsigned frames;  // F
  unsigned width;   // W
  bool complexdim;

  std::size_t blockSize() const { return std::size_t{2} * frames * width; }
  std::size_t step() const { return complexdim ? 2 : 1; }  // from bin k to bin k + 1
  std::size_t re(unsigned ch, unsigned t, unsigned k) const {
    const std::size_t base = ch * blockSize();
    return complexdim ? base + 2 * (std::size_t{t} * width + k) : base + std::size_t{t} * width + k;
  }
  std::size_t im(unsigned ch, unsigned t, unsigned k) const {
    const std::size_t base = ch * blockSize();
    return complexdim ? base + 2 * (std::size_t{t} * width + k) + 1
                      : base + std::size_t{frames} * width + std::size_t{t} * width + k;
  }
};

// Why a geometry cannot be served, or null when it can. frames 1 selects the frame transforms,
// which need chunk == B/2; block transforms need chunk > B (the reflection padding reads samples
// 1 .. B and N-1-B .. N-2) and windows that leave no sample of the chunk uncovered. B must be a
// positive multiple of 16 whose FFT size 2B PFFFT can serve (factors 2, 3 and 5).
const char* transformGeometryError(unsigned chunk, unsigned frames, unsigned numBins);

class Stft {
public:
  virtual ~Stft() = default;
  // input: C regions of N samples (channel c at c * N). Writes C channel blocks into tensor.
  // Returns the silence flag: true when the chunk is exact zeros (block transforms only).
  virtual bool forward(const float* input, float* tensor, bool withNyquist, bool complexdim) = 0;
  bool ok() const { return ok_; }

protected:
  bool ok_ = false;
};

class Istft {
public:
  virtual ~Istft() = default;
  // Takes over another inverse transform's decoding state (the block transform's factors).
  virtual void copyStateFrom(const Istft& other) = 0;
  // outputTensor: R channel blocks. stems receives R regions of N samples and, when a mixture
  // (C regions of N samples) is given, C more: the residual against the stem picked by
  // residualSelector (when 0 <= selector * C < R), else against the sum of all R channels.
  // inputTensor (the forward transform's C blocks) is weighted in place by the mixture weights.
  // The frame transform ignores mixture, selector and inputTensor.
  virtual void inverse(float* outputTensor, const float* mixture, int residualSelector, float* stems,
                       bool withNyquist, bool complexdim, float* inputTensor) = 0;
  bool ok() const { return ok_; }

protected:
  bool ok_ = false;
};

class FrameStft final : public Stft {
public:
  FrameStft(unsigned numBins, unsigned channels);
  bool forward(const float* input, float* tensor, bool withNyquist, bool complexdim) override;

private:
  std::unique_ptr<RealFft> fft_;
  AlignedBuffer<float> history_;  // per channel 4 quarters of H samples
  AlignedBuffer<float> fftIn_, fftOut_;
  AlignedBuffer<float> window_;
  unsigned b_, channels_, quarter_ = 0, h_;
};

class FrameIstft final : public Istft {
public:
  FrameIstft(unsigned numBins, unsigned reconstructed);
  void copyStateFrom(const Istft&) override {}
  void inverse(float* outputTensor, const float* mixture, int residualSelector, float* stems, bool withNyquist,
               bool complexdim, float* inputTensor) override;

private:
  std::unique_ptr<RealFft> fft_;
  AlignedBuffer<float> ring_;  // per reconstructed channel 4 quarters of H samples
  AlignedBuffer<float> fftIn_, fftOut_;
  AlignedBuffer<float> synthesis_;
  unsigned b_, reconstructed_, quarter_ = 0, h_;
};

class BlockStft final : public Stft {
public:
  BlockStft(unsigned chunk, unsigned channels, unsigned frames, unsigned numBins, bool normalized);
  bool forward(const float* input, float* tensor, bool withNyquist, bool complexdim) override;

private:
  std::unique_ptr<RealFft> fft_;
  AlignedBuffer<float> fftIn_, fftOut_;
  AlignedBuffer<float> window_;
  float scale_;
  unsigned channels_, chunk_, hop_, b_, frames_;
};

class BlockIstft final : public Istft {
public:
  // extra/extraBytes: the container's extra block, read if its length is exactly
  // 4 * (2R(B+1) + 2F) bytes (per-bin factors and per-frame divisors, then mixture weights),
  // ignored otherwise. The caller keeps ownership of the bytes.
  BlockIstft(unsigned chunk, unsigned channels, unsigned reconstructed, const void* extra, std::size_t extraBytes,
             unsigned frames, unsigned numBins, bool normalized);
  void copyStateFrom(const Istft& other) override;
  void inverse(float* outputTensor, const float* mixture, int residualSelector, float* stems, bool withNyquist,
               bool complexdim, float* inputTensor) override;

  // Per-bin factors (2R(B+1)), per-frame divisors (F) and mixture weights (F), as decoded.
  const float* factors() const { return factors_.data(); }
  std::size_t factorCount() const { return factors_.size(); }

private:
  std::unique_ptr<RealFft> fft_;
  AlignedBuffer<float> factors_;
  AlignedBuffer<float> fftIn_, fftOut_;
  AlignedBuffer<float> table_;  // F x 2B: window times the window-square normalisation
  unsigned chunk_, channels_, reconstructed_, frames_, b_, hop_;
};

// Writes the residual regions: C regions of N samples at stems + R * N.
void computeResidual(const float* mixture, int residualSelector, float* stems, unsigned chunk, unsigned channels,
                     unsigned reconstructed);

}  // namespace sv
