// CpuTensor: float storage of the CPU engine with up to six dimensions. The storage is fixed at
// creation (128-byte aligned, 64 bytes of slack); the network rewrites the dims of its working
// tensors between layers without reallocating, so `capacity` never changes.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "aligned_buffer.h"

namespace sv::cpu {

struct CpuTensor {
  AlignedBuffer<float> storage;
  std::array<std::uint32_t, 6> dims{};
  std::uint32_t rank = 0;
  std::uint32_t count = 0;  // product of the dims at creation

  // Allocates zeroed storage for the product of `shape`. False when it cannot be allocated.
  bool create(std::initializer_list<std::uint32_t> shape) noexcept {
    std::uint64_t n = 1;
    rank = 0;
    for (std::uint32_t d : shape) {
      dims[rank++] = d;
      n *= d;
    }
    if (n > UINT32_MAX) return false;
    count = static_cast<std::uint32_t>(n);
    return storage.allocate(count);
  }

  std::size_t capacity() const noexcept { return storage.size(); }
  float* data() noexcept { return storage.data(); }
  const float* data() const noexcept { return storage.data(); }
};

}  // namespace sv::cpu
