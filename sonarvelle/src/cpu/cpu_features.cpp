// Built without -mavx2/-mfma (see CMakeLists.txt): runs on any x86-64 processor.
#include "cpu/cpu_features.h"

#include <cpuid.h>

#include <cstdint>

namespace sv::cpu {
namespace {

// Constant-initialized: the engine's code keeps no dynamic initializers.
const CpuFeatures* gOverride = nullptr;

std::uint64_t readXcr0() {
  std::uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool fma = c & bit_FMA, osxsave = c & bit_OSXSAVE, avx = c & bit_AVX;
  // xgetbv faults unless the OS set CR4.OSXSAVE, which CPUID.1:ECX.OSXSAVE mirrors.
  if (!osxsave || !avx || !fma) return f;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  // VL lets the 8-lane parts of the AVX-512 set use all 32 vector registers.
  const bool avx2 = b & bit_AVX2, avx512 = (b & bit_AVX512F) && (b & bit_AVX512VL);
  const std::uint64_t xcr0 = readXcr0();
  constexpr std::uint64_t kXmmYmm = 0x6;         // bits 1 (SSE) and 2 (AVX)
  constexpr std::uint64_t kOpmaskZmm = 0xE0;     // bits 5 (opmask), 6 (ZMM0-15 upper), 7 (ZMM16-31)
  f.avx2Fma = avx2 && (xcr0 & kXmmYmm) == kXmmYmm;
  f.avx512 = f.avx2Fma && avx512 && (xcr0 & kOpmaskZmm) == kOpmaskZmm;
  return f;
}

}  // namespace

CpuFeatures cpuFeatures() { return gOverride ? *gOverride : detect(); }

void overrideCpuFeatures(const CpuFeatures* f) { gOverride = f; }

}  // namespace sv::cpu
