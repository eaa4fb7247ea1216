// The AVX2/FMA kernel set (8-lane channel groups), and the choice between the sets.
#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "cpu/cpu_features.h"
#include "cpu/kernels.h"
#include "cpu/simd.h"

namespace sv::cpu {
namespace avx2 {

using S = simd::S256;
constexpr int kNT = 3;  // 9 accumulators + 3 weights + 1 broadcast of 16 registers
constexpr const char* kSetName = "avx2";
#include "cpu/kernels_impl.h"

}  // namespace avx2

const KernelSet& avx2Kernels() { return avx2::kernelSet(); }

const KernelSet* selectKernels(KernelChoice choice) {
  const CpuFeatures f = cpuFeatures();
  switch (choice) {
    case KernelChoice::avx2: return f.avx2Fma ? &avx2Kernels() : nullptr;
    case KernelChoice::avx512: return f.avx512 ? &avx512Kernels() : nullptr;
    case KernelChoice::best: break;
  }
  if (f.avx512) return &avx512Kernels();
  return f.avx2Fma ? &avx2Kernels() : nullptr;
}

}  // namespace sv::cpu
