// The thin vector layer under the kernels: one struct per vector width with the handful of
// operations they use. Each is compiled only in the translation unit built for its instruction
// set (kernels_avx2.cpp: S256; kernels_avx512.cpp: S512).
//
// Channel groups are W lanes wide. Tensors [f][t][c] whose channel count is not a multiple of W
// (72 and 120 channels with 16 lanes) end in a narrower group: loadN/storeN touch only its
// `lanes` channels, so nothing of the next position is read into a sum or overwritten.
#pragma once

#include <immintrin.h>

namespace sv::cpu::simd {

#if defined(__AVX2__) && defined(__FMA__)
struct S256 {
  using V = __m256;
  static constexpr unsigned W = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V bcast(const float* p) { return _mm256_broadcast_ss(p); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V fms(V a, V b, V c) { return _mm256_fmsub_ps(a, b, c); }
  static V relu(V v) { return _mm256_max_ps(v, _mm256_setzero_ps()); }
  static __m256 lower(V v) { return v; }  // the first 8 lanes
  // Channel counts are multiples of 8: every group is whole.
  static V loadN(const float* p, unsigned) { return load(p); }
  static void storeN(float* p, V v, unsigned) { store(p, v); }
};
#endif

#if defined(__AVX512F__)
struct S512 {
  using V = __m512;
  static constexpr unsigned W = 16;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V bcast(const float* p) { return _mm512_set1_ps(*p); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V fms(V a, V b, V c) { return _mm512_fmsub_ps(a, b, c); }
  static V relu(V v) { return _mm512_max_ps(v, _mm512_setzero_ps()); }
  static __m256 lower(V v) { return _mm512_castps512_ps256(v); }  // the first 8 lanes
  static __mmask16 mask(unsigned lanes) { return static_cast<__mmask16>((1u << lanes) - 1); }
  static V loadN(const float* p, unsigned lanes) {
    return lanes == W ? load(p) : _mm512_maskz_loadu_ps(mask(lanes), p);
  }
  static void storeN(float* p, V v, unsigned lanes) {
    if (lanes == W) store(p, v);
    else _mm512_mask_storeu_ps(p, mask(lanes), v);
  }
};
#endif

}  // namespace sv::cpu::simd
