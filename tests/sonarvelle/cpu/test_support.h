// Helpers shared by the CPU-engine suites: seeded data, relative L2 error, model bytes.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aligned_buffer.h"
#include "cpu/cpu_backend.h"
#include "cpu/kernels.h"
#include "cpu/layer_file.h"
#include "cpu/network.h"
#include "reference.h"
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
    tools::cpumodel::NetSpec net;
    net.heads = heads;
    net.seed = seed;
    b = tools::cpumodel::writeLayerFile(net);
  }
  return b;
}

inline std::size_t stemFloats(unsigned frames) { return 4ull * frames * 2048; }

inline std::unique_ptr<CpuBackend> load(const Bytes& b, unsigned frames, unsigned stems, unsigned threads) {
  auto backend = std::make_unique<CpuBackend>(b.data(), static_cast<std::uint32_t>(b.size()), inShape(frames),
                                              outShape(stems, frames), false, threads);
  EXPECT_EQ(backend->error, nullptr);
  return backend;
}

// A network with a chosen kernel set (null: skip, the processor lacks it).
inline std::unique_ptr<CpuNetwork> loadNetwork(const Bytes& b, unsigned frames, unsigned stems, unsigned threads,
                                               const KernelSet* kernels) {
  auto network = std::make_unique<CpuNetwork>();
  const NetworkShapes shapes{inShape(frames), outShape(stems, frames)};
  EXPECT_EQ(network->load(b.data(), static_cast<std::uint32_t>(b.size()), shapes, threads, kernels), nullptr);
  return network;
}

inline const char* setName(KernelChoice c) { return c == KernelChoice::avx512 ? "avx512" : "avx2"; }

// The kernel sets a parameterised suite runs for (a set this processor lacks is skipped).
inline auto kernelSets() { return ::testing::Values(KernelChoice::avx2, KernelChoice::avx512); }
inline std::string setParamName(const ::testing::TestParamInfo<KernelChoice>& info) { return setName(info.param); }

// The engine's stems against the scalar reference network on the minimal model.
inline void expectMatchesReference(unsigned heads, unsigned frames, KernelChoice choice = KernelChoice::best) {
  // Skip before the scalar reference runs: it is the costly part, most of all under the sanitizers.
  const KernelSet* kernels = selectKernels(choice);
  if (!kernels) GTEST_SKIP() << "this processor lacks the " << setName(choice) << " kernel set";

  const Bytes& bytes = minimalModel(heads);
  LayerFile file;
  ASSERT_EQ(readLayerFile(bytes.data(), static_cast<std::uint32_t>(bytes.size()), file), nullptr);
  const unsigned stems = heads == 3 ? 3 : 1;
  auto X = spectrum(frames, 100 + frames);
  std::vector<float> want(stems * stemFloats(frames));
  ref::network(file, X.data(), frames, want.data());
  auto network = loadNetwork(bytes, frames, heads == 3 ? 4 : 2, 4, kernels);
  AlignedBuffer<float> out;
  out.allocate(want.size());
  network->run(X.data(), out.data());
  for (unsigned s = 0; s < stems; ++s) {
    const std::size_t o = s * stemFloats(frames);
    EXPECT_LT(relL2(out.data() + o, want.data() + o, stemFloats(frames)), 1e-4) << "stem " << s;
  }
}

}  // namespace sv::cpu::test
