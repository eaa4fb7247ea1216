// What the processor and the operating system let the CPU engine use, read from CPUID and
// XCR0 (xgetbv). This file and cpu_features.cpp are built for baseline x86-64: the check must run
// before any code compiled for AVX2 does, or a processor without it dies of SIGILL instead of
// the engine reporting kNoAvx2Fma and the separator trying its other backend.
#pragma once

namespace sv::cpu {

// The engine's own error text when the processor (or the OS, which must save the YMM state)
// lacks AVX2 and FMA; the separator then fails as when no backend loads.
inline constexpr const char* kNoAvx2Fma = "processor lacks AVX2 and FMA";

struct CpuFeatures {
  bool avx2Fma = false;  // AVX2 and FMA, with XMM and YMM state enabled in XCR0
  bool avx512 = false;   // AVX-512 F and VL as well, with the opmask and both ZMM state components enabled
};

// What this processor offers, unless a test seam is set.
CpuFeatures cpuFeatures();

// Test seam: makes cpuFeatures() return *f (null: the processor again). Not thread-safe; for
// tests that simulate an older processor. The pointer must outlive its use.
void overrideCpuFeatures(const CpuFeatures* f);

}  // namespace sv::cpu
