// AVX2/FMA kernels. Register tiles: 48 channels in projectSpectrum; 4 rows x 16 channels in the
// shortcut (inside blocks of 8 rows); 3 output rows x 3 time steps x 8 channels in the 3x3 sweep;
// 4 rows x 8 channels for two time steps at once in the frequency block; 2 rows x 24 channels
// in downsample2x2; 4 positions x 24 channels in upsample2x2; 4 rows x 16 outputs (two vectors) in
// projectMask. Every output is summed by one thread in a fixed order, so results do not depend
// on how channel groups are split between threads.
#include "cpu/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace sv::cpu::kernels {
namespace {

inline __m256 bcast(const float* p) { return _mm256_broadcast_ss(p); }
inline __m256 relu(__m256 v) { return _mm256_max_ps(v, _mm256_setzero_ps()); }
inline __m256 normRelu(__m256 v, __m256 s, __m256 b) { return relu(_mm256_fmadd_ps(s, v, b)); }

}  // namespace

void projectSpectrum(const float* X, float* level0, float* inter, const float* packedW, std::uint32_t frames) {
  constexpr unsigned kRows = 512, kC = 48;
  for (unsigned p = 0; p < 4; ++p) {
    for (unsigned t = 0; t < frames; ++t) {
      float* it = inter + static_cast<std::size_t>(t) * kRows * kC;
      for (unsigned s = 0; s < 4; ++s) {
        const unsigned feature = 4 * p + s;
        const float* w = packedW + feature * kC;
        const __m256 w0 = _mm256_load_ps(w), w1 = _mm256_load_ps(w + 8), w2 = _mm256_load_ps(w + 16),
                     w3 = _mm256_load_ps(w + 24), w4 = _mm256_load_ps(w + 32), w5 = _mm256_load_ps(w + 40);
        const float* src = X + (static_cast<std::size_t>(p) * frames + t) * 2048 + 512 * s;
        for (unsigned f = 0; f < kRows; ++f) {
          const __m256 v = bcast(src + f);
          float* acc = it + f * kC;
          if (feature == 0) {
            _mm256_store_ps(acc, _mm256_mul_ps(v, w0));
            _mm256_store_ps(acc + 8, _mm256_mul_ps(v, w1));
            _mm256_store_ps(acc + 16, _mm256_mul_ps(v, w2));
            _mm256_store_ps(acc + 24, _mm256_mul_ps(v, w3));
            _mm256_store_ps(acc + 32, _mm256_mul_ps(v, w4));
            _mm256_store_ps(acc + 40, _mm256_mul_ps(v, w5));
            continue;
          }
          float* dst = feature == 15 ? level0 + (static_cast<std::size_t>(f) * frames + t) * kC : acc;
          _mm256_store_ps(dst, _mm256_fmadd_ps(v, w0, _mm256_load_ps(acc)));
          _mm256_store_ps(dst + 8, _mm256_fmadd_ps(v, w1, _mm256_load_ps(acc + 8)));
          _mm256_store_ps(dst + 16, _mm256_fmadd_ps(v, w2, _mm256_load_ps(acc + 16)));
          _mm256_store_ps(dst + 24, _mm256_fmadd_ps(v, w3, _mm256_load_ps(acc + 24)));
          _mm256_store_ps(dst + 32, _mm256_fmadd_ps(v, w4, _mm256_load_ps(acc + 32)));
          _mm256_store_ps(dst + 40, _mm256_fmadd_ps(v, w5, _mm256_load_ps(acc + 40)));
        }
      }
    }
  }
}

namespace {

// Shortcut for 4 rows (stride rowIn) x NG groups of 8 output channels at one time step.
template <int NG>
inline void shortcutTile(const float* x, std::size_t rowIn, float* o, std::size_t rowOut, const float* w,
                         unsigned Cin) {
  __m256 acc[4][NG];
  for (auto& r : acc)
    for (auto& q : r) q = _mm256_setzero_ps();
  for (unsigned ci = 0; ci < Cin; ++ci) {
    __m256 wv[NG];
#pragma GCC unroll 2
    for (int g = 0; g < NG; ++g) wv[g] = _mm256_load_ps(w + static_cast<std::size_t>(g) * 8 * Cin + ci * 8);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const __m256 v = bcast(x + r * rowIn + ci);
#pragma GCC unroll 2
      for (int g = 0; g < NG; ++g) acc[r][g] = _mm256_fmadd_ps(v, wv[g], acc[r][g]);
    }
  }
  for (int r = 0; r < 4; ++r)
    for (int g = 0; g < NG; ++g) _mm256_store_ps(o + r * rowOut + g * 8, acc[r][g]);
}

}  // namespace

void shortcutAndNorm(float* in, float* out, std::uint32_t F, std::uint32_t T, std::uint32_t Cin, std::uint32_t C1,
                     const float* packedShortcut, const float* scale1, const float* bias1) {
  // Blocks of 8 rows as the 8-row panels; inside, tiles of 4 rows x 2 groups (8 accumulators,
  // 6 loads per 8 multiply-adds instead of 9).
  const std::size_t rowIn = static_cast<std::size_t>(T) * Cin, rowOut = static_cast<std::size_t>(T) * C1;
  for (unsigned f0 = 0; f0 < F; f0 += 8) {
    for (unsigned t = 0; t < T; ++t) {
      float* x = in + f0 * rowIn + static_cast<std::size_t>(t) * Cin;
      float* o = out + f0 * rowOut + static_cast<std::size_t>(t) * C1;
      for (unsigned half = 0; half < 8; half += 4) {
        unsigned g = 0;
        for (; g + 16 <= C1; g += 16)
          shortcutTile<2>(x + half * rowIn, rowIn, o + half * rowOut + g, rowOut,
                          packedShortcut + static_cast<std::size_t>(g) * Cin, Cin);
        if (g < C1)
          shortcutTile<1>(x + half * rowIn, rowIn, o + half * rowOut + g, rowOut,
                          packedShortcut + static_cast<std::size_t>(g) * Cin, Cin);
      }
      // The shortcut of these positions is done: now they may be overwritten.
      for (unsigned r = 0; r < 8; ++r)
        for (unsigned c = 0; c < Cin; c += 8) {
          float* p = x + r * rowIn + c;
          _mm256_store_ps(p, normRelu(_mm256_load_ps(p), _mm256_load_ps(scale1 + c), _mm256_load_ps(bias1 + c)));
        }
    }
  }
}

// ---- 3x3 convolution -------------------------------------------------------------------------
//
// The sweep walks the input rows once. Input row f feeds output rows f + 1 (tap b = 0), f (b = 1)
// and f - 1 (b = 2); within the row, input step t feeds output steps t + 1, t, t - 1 (a = 0, 1, 2).
// Three output rows are live at a time:
//
//   input row:      f-1      f       f+1
//   live rows:   [f-2 f-1 f] [f-1 f f+1] ...  row f-1 is complete once row f has been consumed
//
// For T > 2 the live rows are T x 8 accumulators in the thread scratch (slot = row mod 3); for
// T <= 2 they stay in registers for the whole sweep.
namespace {

// Where finished rows go and what a new row starts from.
struct BlockedSink {  // h[group][t][f][8], new rows start at zero
  float* h;
  std::uint32_t F, T;
  float* at(unsigned g, unsigned f, unsigned t) const {
    return h + (static_cast<std::size_t>(g) * T + t) * 8 * F + static_cast<std::size_t>(f) * 8;
  }
  __m256 init(unsigned, unsigned, unsigned) const { return _mm256_setzero_ps(); }
  void store(unsigned g, unsigned f, unsigned t, __m256 v) const { _mm256_store_ps(at(g, f, t), v); }
};

struct AccumulateSink {  // out[f][t][c] with a channel stride, new rows start from out
  float* out;
  std::uint32_t T, stride;
  float* at(unsigned g, unsigned f, unsigned t) const {
    return out + (static_cast<std::size_t>(f) * T + t) * stride + static_cast<std::size_t>(g) * 8;
  }
  __m256 init(unsigned g, unsigned f, unsigned t) const { return _mm256_load_ps(at(g, f, t)); }
  void store(unsigned g, unsigned f, unsigned t, __m256 v) const { _mm256_store_ps(at(g, f, t), v); }
};

// One tile: input row `x` (at step 0), output steps t0 .. t0 + NT - 1 of the rows above (r0,
// output row f - 1), at (r1, row f) and below (r2, row f + 1); each r points at step t0.
template <bool kTop, bool kBottom, int NT, bool kEdge>
inline void tile3x3(const float* x, int T, unsigned Cin, const float* w, float* r0, float* r1, float* r2, int t0) {
  __m256 a0[NT], a1[NT], a2[NT];
#pragma GCC unroll 4
  for (int j = 0; j < NT; ++j) {
    if (!kTop) a0[j] = _mm256_load_ps(r0 + 8 * j);
    a1[j] = _mm256_load_ps(r1 + 8 * j);
    if (!kBottom) a2[j] = _mm256_load_ps(r2 + 8 * j);
  }
  const float* xc = x;
  for (unsigned ci = 0; ci < Cin; ++ci, w += 72, ++xc) {
#pragma GCC unroll 3
    for (int a = 0; a < 3; ++a) {
      const __m256 wb0 = _mm256_load_ps(w + (3 * a + 0) * 8);  // to row f + 1
      const __m256 wb1 = _mm256_load_ps(w + (3 * a + 1) * 8);  // to row f
      const __m256 wb2 = _mm256_load_ps(w + (3 * a + 2) * 8);  // to row f - 1
#pragma GCC unroll 4
      for (int j = 0; j < NT; ++j) {
        const int ti = t0 + j + a - 1;
        if (kEdge && (ti < 0 || ti >= T)) continue;
        const __m256 v = bcast(xc + static_cast<std::ptrdiff_t>(ti) * Cin);
        if (!kTop) a0[j] = _mm256_fmadd_ps(v, wb2, a0[j]);
        a1[j] = _mm256_fmadd_ps(v, wb1, a1[j]);
        if (!kBottom) a2[j] = _mm256_fmadd_ps(v, wb0, a2[j]);
      }
    }
  }
#pragma GCC unroll 4
  for (int j = 0; j < NT; ++j) {
    if (!kTop) _mm256_store_ps(r0 + 8 * j, a0[j]);
    _mm256_store_ps(r1 + 8 * j, a1[j]);
    if (!kBottom) _mm256_store_ps(r2 + 8 * j, a2[j]);
  }
}

template <bool kTop, bool kBottom>
void sweepRow(const float* x, int T, unsigned Cin, const float* w, float* r0, float* r1, float* r2) {
  // Three steps per tile: 9 accumulators + 3 weight vectors + 1 broadcast stay in registers.
  // (Four steps need all 16 registers and the compiler spills; measured ~35 % slower.)
  constexpr int kSteps = 3;
  for (int t0 = 0; t0 < T; t0 += kSteps) {
    const int n = std::min(kSteps, T - t0);
    float *p0 = r0 + 8 * t0, *p1 = r1 + 8 * t0, *p2 = r2 + 8 * t0;
    const bool edge = t0 == 0 || t0 + kSteps >= T;
    if (n == kSteps) {
      if (edge) tile3x3<kTop, kBottom, kSteps, true>(x, T, Cin, w, p0, p1, p2, t0);
      else tile3x3<kTop, kBottom, kSteps, false>(x, T, Cin, w, p0, p1, p2, t0);
    } else if (n == 2) {
      tile3x3<kTop, kBottom, 2, true>(x, T, Cin, w, p0, p1, p2, t0);
    } else {
      tile3x3<kTop, kBottom, 1, true>(x, T, Cin, w, p0, p1, p2, t0);
    }
  }
}

template <class Sink>
void conv3x3Rows(const float* x, const float* w, const Sink& sink, unsigned g, unsigned F, unsigned T, unsigned Cin,
                 float* scratch) {
  const std::size_t rowIn = static_cast<std::size_t>(T) * Cin;
  auto slot = [&](unsigned r) { return scratch + static_cast<std::size_t>(r % 3) * T * 8; };
  auto start = [&](unsigned r) {
    for (unsigned t = 0; t < T; ++t) _mm256_store_ps(slot(r) + 8 * t, sink.init(g, r, t));
  };
  auto finish = [&](unsigned r) {
    for (unsigned t = 0; t < T; ++t) sink.store(g, r, t, _mm256_load_ps(slot(r) + 8 * t));
  };
  start(0);
  for (unsigned f = 0; f < F; ++f) {
    if (f + 1 < F) start(f + 1);
    const float* xr = x + f * rowIn;
    const int t = static_cast<int>(T);
    // The slot of a row outside the tensor is passed but never touched (kTop / kBottom).
    if (f == 0) sweepRow<true, false>(xr, t, Cin, w, slot(2), slot(0), slot(1));
    else if (f + 1 == F) sweepRow<false, true>(xr, t, Cin, w, slot(f - 1), slot(f), slot(f + 1));
    else sweepRow<false, false>(xr, t, Cin, w, slot(f - 1), slot(f), slot(f + 1));
    if (f >= 1) finish(f - 1);
  }
  finish(F - 1);
}

// T = 1 or 2: the three live rows are 3 x NT registers, rotated after each input row.
template <int NT, class Sink>
void conv3x3Registers(const float* x, const float* w0, const Sink& sink, unsigned g, unsigned F, unsigned Cin) {
  const std::size_t rowIn = static_cast<std::size_t>(NT) * Cin;
  __m256 prev[NT], cur[NT], next[NT];
  for (int j = 0; j < NT; ++j) {
    prev[j] = _mm256_setzero_ps();
    cur[j] = sink.init(g, 0, j);
  }
  for (unsigned f = 0; f < F; ++f) {
    const bool hasNext = f + 1 < F, hasPrev = f >= 1;
    for (int j = 0; j < NT; ++j) next[j] = hasNext ? sink.init(g, f + 1, j) : _mm256_setzero_ps();
    const float* xc = x + f * rowIn;
    const float* w = w0;
    for (unsigned ci = 0; ci < Cin; ++ci, w += 72, ++xc) {
#pragma GCC unroll 3
      for (int a = 0; a < 3; ++a) {
        const __m256 wb0 = _mm256_load_ps(w + (3 * a + 0) * 8);
        const __m256 wb1 = _mm256_load_ps(w + (3 * a + 1) * 8);
        const __m256 wb2 = _mm256_load_ps(w + (3 * a + 2) * 8);
#pragma GCC unroll 2
        for (int j = 0; j < NT; ++j) {
          const int ti = j + a - 1;
          if (ti < 0 || ti >= NT) continue;
          const __m256 v = bcast(xc + ti * Cin);
          if (hasPrev) prev[j] = _mm256_fmadd_ps(v, wb2, prev[j]);
          cur[j] = _mm256_fmadd_ps(v, wb1, cur[j]);
          if (hasNext) next[j] = _mm256_fmadd_ps(v, wb0, next[j]);
        }
      }
    }
    for (int j = 0; j < NT; ++j) {
      if (hasPrev) sink.store(g, f - 1, j, prev[j]);
      prev[j] = cur[j];
      cur[j] = next[j];
    }
  }
  for (int j = 0; j < NT; ++j) sink.store(g, F - 1, j, prev[j]);
}

template <class Sink>
void conv3x3(const float* x, const float* packedW, const Sink& sink, unsigned F, unsigned T, unsigned Cin, unsigned c0,
             unsigned c1, float* scratch) {
  for (unsigned c = c0; c < c1; c += 8) {
    const unsigned g = c / 8;
    const float* w = packedW + static_cast<std::size_t>(g) * Cin * 72;
    if (T == 1) conv3x3Registers<1>(x, w, sink, g, F, Cin);
    else if (T == 2) conv3x3Registers<2>(x, w, sink, g, F, Cin);
    else conv3x3Rows(x, w, sink, g, F, T, Cin, scratch);
  }
}

}  // namespace

void conv3x3Blocked(const float* x, const float* packedW, float* h, std::uint32_t F, std::uint32_t T,
                    std::uint32_t Cin, std::uint32_t c0, std::uint32_t c1, float* scratch) {
  conv3x3(x, packedW, BlockedSink{h, F, T}, F, T, Cin, c0, c1, scratch);
}

void conv3x3Accumulate(const float* g, const float* packedW, float* out, std::uint32_t F, std::uint32_t T,
                       std::uint32_t Cin, std::uint32_t c0, std::uint32_t c1, std::uint32_t outStride,
                       float* scratch) {
  conv3x3(g, packedW, AccumulateSink{out, T, outStride}, F, T, Cin, c0, c1, scratch);
}

// ---- frequency block -------------------------------------------------------------------------

namespace {

// NT time steps of one channel group at once (NT = 2 halves the loads per multiply-add).
template <int NT>
void frequencySteps(const float* hb /* step t */, std::size_t stepStride, unsigned F, unsigned T, unsigned t, unsigned C1,
                    unsigned c, float* gOut, __m256 s2, __m256 o2, __m256 s3, __m256 o3, __m256 s4, __m256 o4,
                    float* scratch, const float* packedDown, const float* packedUp) {
  const unsigned Q = F / 4;
  float* a = scratch;           // NT x F x 8
  float* b = scratch + 24 * F;  // NT x F/4 x 8
  for (int k = 0; k < NT; ++k)
    for (unsigned f = 0; f < F; ++f)
      _mm256_store_ps(a + (k * F + f) * 8, normRelu(_mm256_load_ps(hb + k * stepStride + 8 * f), s2, o2));
  // b[j] = N3(sum_f D[j][f] a[f]), four rows j at a time from the 4-row panels.
  for (unsigned j0 = 0; j0 < Q; j0 += 4) {
    const float* w = packedDown + static_cast<std::size_t>(j0) * F;
    __m256 acc[NT][4];
    for (auto& r : acc)
      for (auto& q : r) q = _mm256_setzero_ps();
    for (unsigned f = 0; f < F; ++f, w += 4) {
      __m256 av[NT];
#pragma GCC unroll 2
      for (int k = 0; k < NT; ++k) av[k] = _mm256_load_ps(a + (k * F + f) * 8);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) {
        const __m256 wv = bcast(w + r);
#pragma GCC unroll 2
        for (int k = 0; k < NT; ++k) acc[k][r] = _mm256_fmadd_ps(wv, av[k], acc[k][r]);
      }
    }
    for (int k = 0; k < NT; ++k)
      for (int r = 0; r < 4; ++r) _mm256_store_ps(b + (k * Q + j0 + r) * 8, normRelu(acc[k][r], s3, o3));
  }
  // g[f] = N4(h[f] + sum_j U[f][j] b[j]), four rows f at a time (half of an 8-row panel).
  for (unsigned f0 = 0; f0 < F; f0 += 4) {
    const float* w = packedUp + static_cast<std::size_t>(f0 & ~7u) * Q + (f0 & 4u);
    __m256 acc[NT][4];
    for (int k = 0; k < NT; ++k)
      for (int r = 0; r < 4; ++r) acc[k][r] = _mm256_load_ps(hb + k * stepStride + 8 * (f0 + r));
    for (unsigned j = 0; j < Q; ++j, w += 8) {
      __m256 bv[NT];
#pragma GCC unroll 2
      for (int k = 0; k < NT; ++k) bv[k] = _mm256_load_ps(b + (k * Q + j) * 8);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) {
        const __m256 wv = bcast(w + r);
#pragma GCC unroll 2
        for (int k = 0; k < NT; ++k) acc[k][r] = _mm256_fmadd_ps(wv, bv[k], acc[k][r]);
      }
    }
    for (int k = 0; k < NT; ++k)
      for (int r = 0; r < 4; ++r)
        _mm256_store_ps(gOut + (static_cast<std::size_t>(f0 + r) * T + t + k) * C1 + c, normRelu(acc[k][r], s4, o4));
  }
}

}  // namespace

void frequencyBlock(const float* h, std::uint32_t C1, std::uint32_t F, std::uint32_t T, float* gOut,
                    const float* scale2, const float* bias2, const float* scale3, const float* bias3,
                    const float* scale4, const float* bias4, float* scratch, const float* packedDown,
                    const float* packedUp, std::uint32_t c0, std::uint32_t c1) {
  const std::size_t stepStride = static_cast<std::size_t>(8) * F;
  for (unsigned c = c0; c < c1; c += 8) {
    const unsigned grp = c / 8;
    const __m256 s2 = _mm256_load_ps(scale2 + c), o2 = _mm256_load_ps(bias2 + c);
    const __m256 s3 = _mm256_load_ps(scale3 + c), o3 = _mm256_load_ps(bias3 + c);
    const __m256 s4 = _mm256_load_ps(scale4 + c), o4 = _mm256_load_ps(bias4 + c);
    const float* hg = h + static_cast<std::size_t>(grp) * T * stepStride;
    unsigned t = 0;
    for (; t + 2 <= T; t += 2)
      frequencySteps<2>(hg + t * stepStride, stepStride, F, T, t, C1, c, gOut, s2, o2, s3, o3, s4, o4, scratch,
                        packedDown, packedUp);
    if (t < T)
      frequencySteps<1>(hg + t * stepStride, stepStride, F, T, t, C1, c, gOut, s2, o2, s3, o3, s4, o4, scratch,
                        packedDown, packedUp);
  }
}

// ---- 2x2 down and up sampling ----------------------------------------------------------------

void downsample2x2(const float* x, std::uint32_t F, std::uint32_t T, std::uint32_t Cin, std::uint32_t Cout,
                   const float* packedW, const float* scale, const float* bias, float* y, float* gather) {
  const unsigned Fo = F / 2, To = T / 2;
  const std::size_t section = static_cast<std::size_t>(Cin) * 24;
  for (unsigned fo = 0; fo < Fo; fo += 2) {
    for (unsigned to = 0; to < To; ++to) {
      // Positions rows 2fo .. 2fo + 3 x steps 2to, 2to + 1, index 2 * (row offset) + step offset.
      for (unsigned ro = 0; ro < 4; ++ro)
        for (unsigned so = 0; so < 2; ++so) {
          const float* src = x + (static_cast<std::size_t>(2 * fo + ro) * T + 2 * to + so) * Cin;
          float* dst = gather + (2 * ro + so) * Cin;
          for (unsigned c = 0; c < Cin; c += 8)
            _mm256_store_ps(dst + c, normRelu(_mm256_load_ps(src + c), _mm256_load_ps(scale + c),
                                              _mm256_load_ps(bias + c)));
        }
      static constexpr unsigned kSections[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};  // (a, b)
      for (unsigned blk = 0; blk < Cout; blk += 24) {
        const float* w = packedW + static_cast<std::size_t>(blk) * Cin * 4;
        __m256 r0a = _mm256_setzero_ps(), r0b = r0a, r0c = r0a, r1a = r0a, r1b = r0a, r1c = r0a;
        for (unsigned s = 0; s < 4; ++s) {
          const unsigned a = kSections[s][0], b = kSections[s][1];
          const float* g0 = gather + (2 * b + a) * Cin;        // output row fo
          const float* g1 = gather + (2 * (2 + b) + a) * Cin;  // output row fo + 1
          const float* ws = w + s * section;
          for (unsigned ci = 0; ci < Cin; ++ci) {
            const __m256 w0 = _mm256_load_ps(ws + ci * 24), w1 = _mm256_load_ps(ws + ci * 24 + 8),
                         w2 = _mm256_load_ps(ws + ci * 24 + 16);
            const __m256 v0 = bcast(g0 + ci), v1 = bcast(g1 + ci);
            r0a = _mm256_fmadd_ps(v0, w0, r0a);
            r0b = _mm256_fmadd_ps(v0, w1, r0b);
            r0c = _mm256_fmadd_ps(v0, w2, r0c);
            r1a = _mm256_fmadd_ps(v1, w0, r1a);
            r1b = _mm256_fmadd_ps(v1, w1, r1b);
            r1c = _mm256_fmadd_ps(v1, w2, r1c);
          }
        }
        float* o0 = y + (static_cast<std::size_t>(fo) * To + to) * Cout + blk;
        float* o1 = y + (static_cast<std::size_t>(fo + 1) * To + to) * Cout + blk;
        _mm256_store_ps(o0, r0a);
        _mm256_store_ps(o0 + 8, r0b);
        _mm256_store_ps(o0 + 16, r0c);
        _mm256_store_ps(o1, r1a);
        _mm256_store_ps(o1 + 8, r1b);
        _mm256_store_ps(o1 + 16, r1c);
      }
    }
  }
}

void upsample2x2(const float* x, std::uint32_t F, std::uint32_t T, std::uint32_t Cin, std::uint32_t Cout,
                 const float* packedW, const float* scale, const float* bias, const float* skip, float* y, float* act) {
  const std::size_t positions = static_cast<std::size_t>(F) * T;
  for (std::size_t p = 0; p < positions; ++p)
    for (unsigned c = 0; c < Cin; c += 8)
      _mm256_store_ps(act + p * Cin + c,
                      normRelu(_mm256_load_ps(x + p * Cin + c), _mm256_load_ps(scale + c), _mm256_load_ps(bias + c)));
  const unsigned To = 2 * T, Co = 2 * Cout;
  const std::size_t section = static_cast<std::size_t>(Cin) * 24;
  // Sections (a, b) = (0,0), (0,1), (1,0), (1,1) land at (2f + b, 2t + a).
  static constexpr unsigned kSections[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (unsigned blk = 0; blk < Cout; blk += 24) {
    const float* w = packedW + static_cast<std::size_t>(blk) * Cin * 4;
    for (unsigned f = 0; f < F; ++f)
      for (unsigned t = 0; t < T; ++t) {
        const float* v = act + (static_cast<std::size_t>(f) * T + t) * Cin;
        __m256 acc[4][3];
        for (auto& s : acc)
          for (auto& q : s) q = _mm256_setzero_ps();
        for (unsigned ci = 0; ci < Cin; ++ci) {
          const __m256 vv = bcast(v + ci);
#pragma GCC unroll 4
          for (unsigned s = 0; s < 4; ++s) {
            const float* ws = w + s * section + ci * 24;
            acc[s][0] = _mm256_fmadd_ps(vv, _mm256_load_ps(ws), acc[s][0]);
            acc[s][1] = _mm256_fmadd_ps(vv, _mm256_load_ps(ws + 8), acc[s][1]);
            acc[s][2] = _mm256_fmadd_ps(vv, _mm256_load_ps(ws + 16), acc[s][2]);
          }
        }
        for (unsigned s = 0; s < 4; ++s) {
          const unsigned a = kSections[s][0], b = kSections[s][1];
          float* o = y + (static_cast<std::size_t>(2 * f + b) * To + 2 * t + a) * Co + blk;
          _mm256_store_ps(o, acc[s][0]);
          _mm256_store_ps(o + 8, acc[s][1]);
          _mm256_store_ps(o + 16, acc[s][2]);
        }
      }
  }
  const std::size_t outPositions = positions * 4;
  for (std::size_t q = 0; q < outPositions; ++q)
    std::memcpy(y + q * Co + Cout, skip + q * Cout, Cout * sizeof(float));
}

// ---- mask projection and application ---------------------------------------------------------

void projectMask(const float* y, const float* packedW, float* mask, std::uint32_t frames) {
  constexpr unsigned kRows = 512, kC = 48;
  const std::size_t row = static_cast<std::size_t>(frames) * kC;
  for (unsigned f0 = 0; f0 < kRows; f0 += 4) {
    for (unsigned t = 0; t < frames; ++t) {
      const float* src = y + f0 * row + static_cast<std::size_t>(t) * kC;
      // acc[r][h]: row f0 + r, outputs 8h .. 8h + 7 (the 16 outputs in two vectors).
      __m256 acc[4][2];
      for (auto& r : acc) r[0] = r[1] = _mm256_setzero_ps();
      for (unsigned c = 0; c < kC; ++c) {
        const __m256 w0 = _mm256_load_ps(packedW + c * 16), w1 = _mm256_load_ps(packedW + c * 16 + 8);
#pragma GCC unroll 4
        for (unsigned r = 0; r < 4; ++r) {
          const __m256 v = relu(bcast(src + r * row + c));
          acc[r][0] = _mm256_fmadd_ps(v, w0, acc[r][0]);
          acc[r][1] = _mm256_fmadd_ps(v, w1, acc[r][1]);
        }
      }
      // Output o = 4p + s: a 4x4 transpose per plane p turns lane s of rows f0..f0+3 into the
      // 4 consecutive bins 512s + f0 .. 512s + f0 + 3.
      for (unsigned p = 0; p < 4; ++p) {
        const unsigned h = p / 2;
        auto half = [&](unsigned r) {
          return p % 2 ? _mm256_extractf128_ps(acc[r][h], 1) : _mm256_castps256_ps128(acc[r][h]);
        };
        __m128 r0 = half(0), r1 = half(1), r2 = half(2), r3 = half(3);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        float* dst = mask + (static_cast<std::size_t>(p) * frames + t) * 2048 + f0;
        _mm_store_ps(dst, r0);
        _mm_store_ps(dst + 512, r1);
        _mm_store_ps(dst + 1024, r2);
        _mm_store_ps(dst + 1536, r3);
      }
    }
  }
}

void applyMasks(const float* X, const float* const* masks, unsigned count, std::uint32_t frames, float* out) {
  const std::size_t plane = static_cast<std::size_t>(frames) * 2048, stem = 4 * plane;
  for (unsigned k = 0; k < 2; ++k) {
    const float* xr = X + 2 * k * plane;
    const float* xi = xr + plane;
    for (std::size_t i = 0; i < plane; i += 8) {
      const __m256 re = _mm256_loadu_ps(xr + i), im = _mm256_loadu_ps(xi + i);
      for (unsigned m = 0; m < count; ++m) {
        const float* mr = masks[m] + 2 * k * plane;
        const __m256 a = _mm256_load_ps(mr + i), b = _mm256_load_ps(mr + plane + i);
        float* o = out + m * stem + 2 * k * plane;
        _mm256_storeu_ps(o + i, _mm256_fmsub_ps(re, a, _mm256_mul_ps(im, b)));
        _mm256_storeu_ps(o + plane + i, _mm256_fmadd_ps(re, b, _mm256_mul_ps(im, a)));
      }
    }
  }
}

}  // namespace sv::cpu::kernels
