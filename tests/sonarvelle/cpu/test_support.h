// Helpers shared by the CPU-engine suites: seeded data, relative L2 error, model bytes.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "aligned_buffer.h"
#include "layer_file_writer.h"

namespace sv::cpu::test {

using Bytes = std::vector<std::uint8_t>;

inline double relL2(const float* got, const float* want, std::size_t n) {
  double num = 0, den = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(got[i]) - want[i];
    num += d * d;
    den += static_cast<double>(want[i]) * want[i];
  }
  return den > 0 ? std::sqrt(num / den) : std::sqrt(num);
}

inline void fillUniform(float* p, std::size_t n, std::uint32_t seed, float scale = 1.f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  for (std::size_t i = 0; i < n; ++i) p[i] = d(rng);
}

inline AlignedBuffer<float> alignedUniform(std::size_t n, std::uint32_t seed, float scale = 1.f) {
  AlignedBuffer<float> b;
  b.allocate(n);
  fillUniform(b.data(), n, seed, scale);
  return b;
}

// A spectrum-like input: 4 planes x frames x 2048.
inline AlignedBuffer<float> spectrum(unsigned frames, std::uint32_t seed) {
  return alignedUniform(4ull * frames * 2048, seed, 0.5f);
}

inline std::array<unsigned, 4> inShape(unsigned frames) { return {1, 4, frames, 2049}; }
inline std::array<unsigned, 4> outShape(unsigned stems, unsigned frames) { return {stems, 4, frames, 2049}; }

// Layer files of the minimal network, generated once per process and seed.
inline const Bytes& minimalModel(unsigned heads, std::uint64_t seed = 7) {
  static std::map<std::pair<unsigned, std::uint64_t>, Bytes> cache;
  auto& b = cache[{heads, seed}];
  if (b.empty()) {
    tools::cpumodel::NetSpec spec;
    spec.heads = heads;
    spec.seed = seed;
    b = tools::cpumodel::writeLayerFile(spec);
  }
  return b;
}

}  // namespace sv::cpu::test
