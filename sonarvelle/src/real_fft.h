// RealFft: PFFFT's real transform of size n in its ordered layout, with its own work buffer.
//
// Ordered layout of the spectrum (n floats):
//   [0] DC real, [1] Nyquist real, then (re, im) of bins 1 .. n/2 - 1.
// forward() computes X[k] = sum x[j] e^(-2 pi i jk / n); backward() is its unnormalised inverse
// (backward(forward(x)) = n x). Neither allocates; input and output may alias. The work buffer
// belongs to the object, so one RealFft serves one thread at a time, while separate objects
// (each holding its own PFFFT setup) run on separate threads.
#pragma once

#include "aligned_buffer.h"

struct PFFFT_Setup;

namespace sv {

class RealFft {
public:
  // n must be a positive multiple of 32 whose factors PFFFT supports (2, 3, 5); otherwise, or
  // without memory, ok() is false and the transforms must not be called.
  explicit RealFft(unsigned n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  bool ok() const { return setup_ != nullptr; }
  unsigned size() const { return n_; }

  // in and out hold size() floats, 16-byte aligned (AlignedBuffer storage is).
  void forward(const float* in, float* out);
  void backward(const float* in, float* out);

private:
  PFFFT_Setup* setup_ = nullptr;
  AlignedBuffer<float> work_;
  unsigned n_;
};

}  // namespace sv
