#include "real_fft.h"

#include "pffft.h"

namespace sv {

RealFft::RealFft(unsigned n) : n_(n) {
  // PFFFT asserts (or, with NDEBUG, misbehaves) on sizes that are not multiples of 32.
  if (n == 0 || n % 32 != 0 || n > (1u << 24)) return;
  if (!work_.allocate(n)) return;
  setup_ = pffft_new_setup(static_cast<int>(n), PFFFT_REAL);  // null for unsupported factors
}

RealFft::~RealFft() {
  if (setup_) pffft_destroy_setup(setup_);
}

void RealFft::forward(const float* in, float* out) {
  pffft_transform_ordered(setup_, in, out, work_.data(), PFFFT_FORWARD);
}

void RealFft::backward(const float* in, float* out) {
  pffft_transform_ordered(setup_, in, out, work_.data(), PFFFT_BACKWARD);
}

}  // namespace sv
