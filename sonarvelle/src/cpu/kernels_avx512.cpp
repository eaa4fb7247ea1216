// The AVX-512 kernel set (16-lane channel groups), built with -mavx512f -mavx512vl; called only where
// cpuFeatures().avx512 holds.
#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "cpu/kernels.h"
#include "cpu/simd.h"

// GCC 12's _mm512_max_ps passes _mm512_undefined_ps() as its pass-through operand, which
// -Wmaybe-uninitialized reports once inlined; the value is never used (no mask).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace sv::cpu {
namespace avx512 {

using S = simd::S512;
constexpr int kNT = 6;  // 18 accumulators + 8 broadcasts shared by the 3 taps + 3 weights of 32 registers
constexpr const char* kSetName = "avx512";
#include "cpu/kernels_impl.h"

}  // namespace avx512

const KernelSet& avx512Kernels() { return avx512::kernelSet(); }

}  // namespace sv::cpu
