// The kernels' bodies, written once over the vector layer of simd.h and compiled per set:
// kernels_avx2.cpp and kernels_avx512.cpp include this inside their own namespace with
//   S   the channel-group vector (S256 or S512), and
//   kNT the time steps of the 3x3 register tile (3 with 16 registers, 6 with 32).
// The down-sampling works on 24-channel blocks (16 + 8 lanes, or 3 x 8), the mask projection on
// 16 outputs in 8-lane halves; they are a small share of the work.
//
// Register tiles: 48 channels in projectSpectrum; 8 rows x 3 groups (4 x 2 with 8 lanes) in the
// shortcut; 3 output rows x kNT time steps x 1 group in the 3x3 sweep; 4 rows x 1 group for
// kFreqSteps time steps in the frequency block; 2 rows x kDownSteps steps x 24 channels in
// downsample2x2; 4 taps x kUpSteps positions x 1 group in upsample2x2; 4 rows x 16 outputs in
// projectMask. Every output is summed by one thread in a fixed order, whatever range of rows or
// items it falls in.

namespace {

using V = S::V;
constexpr unsigned W = S::W;
using V8 = simd::S256::V;
using S8 = simd::S256;

inline V normRelu(V v, V s, V b) { return S::relu(S::fma(s, v, b)); }
inline V8 normRelu8(V8 v, V8 s, V8 b) { return S8::relu(S8::fma(s, v, b)); }
inline unsigned lanesAt(unsigned c, unsigned C) { return std::min(W, C - c); }
inline unsigned groupsOf(unsigned C) { return (C + W - 1) / W; }

// ---- input projection ------------------------------------------------------------------------

void projectSpectrum(const float* X, float* level0, const float* packedW, std::uint32_t frames, std::uint32_t f0,
                     std::uint32_t f1) {
  constexpr unsigned kC = 48, kV = kC / W;
  for (unsigned t = 0; t < frames; ++t) {
    const float* src[16];
    for (unsigned feature = 0; feature < 16; ++feature)
      src[feature] = X + (static_cast<std::size_t>(feature / 4) * frames + t) * 2048 + 512 * (feature % 4);
    for (unsigned f = f0; f < f1; ++f) {
      V acc[kV];
      for (unsigned v = 0; v < kV; ++v) acc[v] = S::zero();
#pragma GCC unroll 16
      for (unsigned feature = 0; feature < 16; ++feature) {  // feature 4p + s, in this order
        const V x = S::bcast(src[feature] + f);
#pragma GCC unroll 6
        for (unsigned v = 0; v < kV; ++v) acc[v] = S::fma(x, S::load(packedW + feature * kC + v * W), acc[v]);
      }
      float* dst = level0 + (static_cast<std::size_t>(f) * frames + t) * kC;
      for (unsigned v = 0; v < kV; ++v) S::store(dst + v * W, acc[v]);
    }
  }
}

// ---- shortcut and input norm -----------------------------------------------------------------

// R rows (stride rowIn) x NG groups from channel c at one time step.
template <int R, int NG>
inline void shortcutTile(const float* x, std::size_t rowIn, float* o, std::size_t rowOut, const float* w,
                         unsigned Cin, unsigned c, unsigned C1) {
  V acc[R][NG];
  for (auto& r : acc)
    for (auto& q : r) q = S::zero();
  for (unsigned ci = 0; ci < Cin; ++ci) {
    V wv[NG];
#pragma GCC unroll 3
    for (int g = 0; g < NG; ++g) wv[g] = S::load(w + static_cast<std::size_t>(g) * W * Cin + ci * W);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const V v = S::bcast(x + r * rowIn + ci);
#pragma GCC unroll 3
      for (int g = 0; g < NG; ++g) acc[r][g] = S::fma(v, wv[g], acc[r][g]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < NG; ++g) S::storeN(o + r * rowOut + g * W, acc[r][g], lanesAt(c + g * W, C1));
}

void shortcutAndNorm(float* in, float* out, std::uint32_t F, std::uint32_t T, std::uint32_t Cin, std::uint32_t C1,
                     const float* packedShortcut, const float* scale1, const float* bias1, std::uint32_t f0,
                     std::uint32_t f1) {
  (void)F;
  // kRows rows x kGroups groups per tile: 8 x 3 with 32 registers, 4 x 2 with 16.
  constexpr int kRows = W == 16 ? 8 : 4, kGroups = W == 16 ? 3 : 2;
  const std::size_t rowIn = static_cast<std::size_t>(T) * Cin, rowOut = static_cast<std::size_t>(T) * C1;
  const unsigned groups = groupsOf(C1);
  for (unsigned fb = f0; fb < f1; fb += kRows) {
    for (unsigned t = 0; t < T; ++t) {
      float* x = in + fb * rowIn + static_cast<std::size_t>(t) * Cin;
      float* o = out + fb * rowOut + static_cast<std::size_t>(t) * C1;
      unsigned g = 0;
      for (; g + kGroups <= groups; g += kGroups)
        shortcutTile<kRows, kGroups>(x, rowIn, o + g * W, rowOut, packedShortcut + static_cast<std::size_t>(g) * W * Cin,
                                     Cin, g * W, C1);
      for (; g < groups; ++g)
        shortcutTile<kRows, 1>(x, rowIn, o + g * W, rowOut, packedShortcut + static_cast<std::size_t>(g) * W * Cin, Cin,
                               g * W, C1);
      // The shortcut of these positions is done: now they may be overwritten.
      for (int r = 0; r < kRows; ++r)
        for (unsigned ci = 0; ci < Cin; ci += W) {
          float* p = x + r * rowIn + ci;
          const unsigned n = std::min(W, Cin - ci);
          S::storeN(p, normRelu(S::loadN(p, n), S::load(scale1 + ci), S::load(bias1 + ci)), n);
        }
    }
  }
}

// ---- 3x3 convolution -------------------------------------------------------------------------
//
// The sweep walks the input rows of a share once. Input row f feeds output rows f + 1 (tap
// b = 0), f (b = 1) and f - 1 (b = 2); within the row, input step t feeds output steps t + 1, t,
// t - 1 (a = 0, 1, 2). Three output rows are live at a time:
//
//   input row:      f-1      f       f+1
//   live rows:   [f-2 f-1 f] [f-1 f f+1] ...  row f-1 is complete once row f has been consumed
//
// A share of output rows [f0, f1) reads input rows f0 - 1 .. f1 (inside the tensor); the rows
// outside the share take no contribution. Each output row so sums input rows f - 1, f, f + 1 in
// that order, whatever the share. For T > 2 the live rows are T x W accumulators in the thread
// scratch (slot = row mod 3); for T <= 2 they stay in registers.

struct BlockedSink {  // h blocked per group, new rows start at zero
  float* h;
  std::uint32_t F, T, C;
  float* at(unsigned c, unsigned f, unsigned t) const {
    return h + static_cast<std::size_t>(c) * T * F + (static_cast<std::size_t>(t) * F + f) * W;
  }
  V init(unsigned, unsigned, unsigned) const { return S::zero(); }
  void store(unsigned c, unsigned f, unsigned t, V v) const { S::store(at(c, f, t), v); }
  void prefetch(unsigned, unsigned, unsigned) const {}
};

struct AccumulateSink {  // out[f][t][c] with a channel stride, new rows start from out
  float* out;
  std::uint32_t T, stride, C;
  float* at(unsigned c, unsigned f, unsigned t) const {
    return out + (static_cast<std::size_t>(f) * T + t) * stride + c;
  }
  V init(unsigned c, unsigned f, unsigned t) const { return S::loadN(at(c, f, t), lanesAt(c, C)); }
  void store(unsigned c, unsigned f, unsigned t, V v) const { S::storeN(at(c, f, t), v, lanesAt(c, C)); }
  // The row's starting values were written parts ago and have left the near caches: fetched one
  // input row ahead of the row's start, so the sweep does not wait for them.
  void prefetch(unsigned c, unsigned f, unsigned steps) const {
    for (unsigned t = 0; t < steps; ++t) _mm_prefetch(reinterpret_cast<const char*>(at(c, f, t)), _MM_HINT_T0);
  }
};

// Which of the three output rows an input row feeds: above (f - 1), here (f), below (f + 1).
constexpr unsigned kAbove = 1, kHere = 2, kBelow = 4;

// One tile: input row `x` (at step 0), output steps t0 .. t0 + NT - 1 of the rows r0 (f - 1),
// r1 (f) and r2 (f + 1); each r points at step t0. kLeft: the tile starts at step 0, so step -1
// (tap a = 0 of its first step) is outside; kRight: it ends at step T, so step T (tap a = 2 of
// its last step) is outside. Both are known at compile time: the unrolled loops carry no tests.
template <unsigned kRows, int NT, bool kLeft, bool kRight>
inline void tile3x3(const float* x, unsigned Cin, const float* w, float* r0, float* r1, float* r2, int t0) {
  constexpr bool kA = kRows & kAbove, kH = kRows & kHere, kB = kRows & kBelow;
  V a0[NT], a1[NT], a2[NT];
#pragma GCC unroll 8
  for (int j = 0; j < NT; ++j) {
    if (kA) a0[j] = S::load(r0 + W * j);
    if (kH) a1[j] = S::load(r1 + W * j);
    if (kB) a2[j] = S::load(r2 + W * j);
  }
  const float* xc = x;
  // The steps the next tile adds (t0 + NT + 1 .. t0 + 2NT, NT·Cin floats in a row) are fetched
  // while this one computes, NT lines per 16 channels: on long rows they come from memory.
  const char* ahead = reinterpret_cast<const char*>(x + static_cast<std::ptrdiff_t>(t0 + NT + 1) * Cin);
  for (unsigned ci = 0; ci < Cin; ++ci, w += 9 * W, ++xc) {
    if ((ci & 15) < NT) _mm_prefetch(ahead + 64 * ((ci >> 4) * NT + (ci & 15)), _MM_HINT_T0);
#pragma GCC unroll 3
    for (int a = 0; a < 3; ++a) {
      V wb0, wb1, wb2;
      if (kB) wb0 = S::load(w + (3 * a + 0) * W);  // to row f + 1
      if (kH) wb1 = S::load(w + (3 * a + 1) * W);  // to row f
      if (kA) wb2 = S::load(w + (3 * a + 2) * W);  // to row f - 1
#pragma GCC unroll 8
      for (int j = 0; j < NT; ++j) {
        if ((kLeft && j == 0 && a == 0) || (kRight && j == NT - 1 && a == 2)) continue;
        const V v = S::bcast(xc + static_cast<std::ptrdiff_t>(t0 + j + a - 1) * Cin);
        if (kA) a0[j] = S::fma(v, wb2, a0[j]);
        if (kH) a1[j] = S::fma(v, wb1, a1[j]);
        if (kB) a2[j] = S::fma(v, wb0, a2[j]);
      }
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < NT; ++j) {
    if (kA) S::store(r0 + W * j, a0[j]);
    if (kH) S::store(r1 + W * j, a1[j]);
    if (kB) S::store(r2 + W * j, a2[j]);
  }
}

template <unsigned kRows, int NT>
inline void tileAt(const float* x, int T, unsigned Cin, const float* w, float* r0, float* r1, float* r2, int t0) {
  const bool left = t0 == 0, right = t0 + NT == T;
  if (left && right) tile3x3<kRows, NT, true, true>(x, Cin, w, r0, r1, r2, t0);
  else if (left) tile3x3<kRows, NT, true, false>(x, Cin, w, r0, r1, r2, t0);
  else if (right) tile3x3<kRows, NT, false, true>(x, Cin, w, r0, r1, r2, t0);
  else tile3x3<kRows, NT, false, false>(x, Cin, w, r0, r1, r2, t0);
}

template <unsigned kRows>
void sweepRow(const float* x, int T, unsigned Cin, const float* w, float* r0, float* r1, float* r2) {
  int t0 = 0;
  auto tile = [&](auto steps) {
    constexpr int n = decltype(steps)::value;
    tileAt<kRows, n>(x, T, Cin, w, r0 + W * t0, r1 + W * t0, r2 + W * t0, t0);
    t0 += n;
  };
  // Tiles of kNT steps. A rest of 1 or 2 steps would leave 3 or 6 accumulators, too few to
  // cover the FMA latency: then the last whole tile and the rest become 4 + 3 or 4 + 4 steps.
  // (Each step is still summed in the same order, whatever tile holds it.)
  int whole = T / kNT, rest = T % kNT;
  if (kNT > 4 && whole > 0 && rest > 0 && rest < 3) --whole, rest += kNT;
  for (; whole > 0; --whole) tile(std::integral_constant<int, kNT>{});
  if constexpr (kNT > 4) {
    if (rest > 6) tile(std::integral_constant<int, 4>{}), rest -= 4;
    if (rest == 5) tile(std::integral_constant<int, 5>{});
    if (rest == 4) tile(std::integral_constant<int, 4>{});
    if (rest == 3) tile(std::integral_constant<int, 3>{});
    return;  // a rest below 3 is only T < 3, which the register path takes
  }
  if (rest >= 2) tile(std::integral_constant<int, 2>{}), rest -= 2;
  if (rest == 1) tile(std::integral_constant<int, 1>{});
}

inline void sweepRowAny(unsigned rows, const float* x, int T, unsigned Cin, const float* w, float* r0, float* r1,
                        float* r2) {
  switch (rows) {
    case kAbove: sweepRow<kAbove>(x, T, Cin, w, r0, r1, r2); break;
    case kHere: sweepRow<kHere>(x, T, Cin, w, r0, r1, r2); break;
    case kBelow: sweepRow<kBelow>(x, T, Cin, w, r0, r1, r2); break;
    case kAbove | kHere: sweepRow<kAbove | kHere>(x, T, Cin, w, r0, r1, r2); break;
    case kHere | kBelow: sweepRow<kHere | kBelow>(x, T, Cin, w, r0, r1, r2); break;
    case kAbove | kBelow: sweepRow<kAbove | kBelow>(x, T, Cin, w, r0, r1, r2); break;
    case kAbove | kHere | kBelow: sweepRow<kAbove | kHere | kBelow>(x, T, Cin, w, r0, r1, r2); break;
    default: break;
  }
}

// Which output rows of the share [f0, f1) input row f feeds.
inline unsigned rowsFed(int f, int f0, int f1) {
  auto in = [&](int r) { return r >= f0 && r < f1; };
  return (in(f - 1) ? kAbove : 0) | (in(f) ? kHere : 0) | (in(f + 1) ? kBelow : 0);
}

template <class Sink>
void conv3x3Rows(const float* x, const float* w, const Sink& sink, unsigned c, unsigned F, unsigned T, unsigned Cin,
                 unsigned f0, unsigned f1, float* scratch) {
  const std::size_t rowIn = static_cast<std::size_t>(T) * Cin;
  auto slot = [&](unsigned r) { return scratch + static_cast<std::size_t>(r % 3) * T * W; };
  auto start = [&](unsigned r) {
    for (unsigned t = 0; t < T; ++t) S::store(slot(r) + W * t, sink.init(c, r, t));
  };
  auto finish = [&](unsigned r) {
    for (unsigned t = 0; t < T; ++t) sink.store(c, r, t, S::load(slot(r) + W * t));
  };
  const unsigned first = f0 > 0 ? f0 - 1 : 0, last = std::min(f1 + 1, F);  // input rows [first, last)
  start(f0);
  for (unsigned f = first; f < last; ++f) {
    if (f + 1 > f0 && f + 1 < f1) start(f + 1);  // f0 was started before the sweep
    if (f + 2 > f0 && f + 2 < f1) sink.prefetch(c, f + 2, T);  // started at the next input row
    const unsigned fed = rowsFed(static_cast<int>(f), static_cast<int>(f0), static_cast<int>(f1));
    // Slots of rows outside the share are passed but never touched.
    sweepRowAny(fed, x + f * rowIn, static_cast<int>(T), Cin, w, slot(f + 2), slot(f), slot(f + 1));
    if (f >= 1 && f - 1 >= f0 && f - 1 < f1) finish(f - 1);
  }
  if (last == F && F - 1 >= f0 && F - 1 < f1) finish(F - 1);
}

// T = 1 or 2: the three live rows are 3 x NT registers, rotated after each input row.
template <int NT, class Sink>
void conv3x3Registers(const float* x, const float* w0, const Sink& sink, unsigned c, unsigned F, unsigned Cin,
                      unsigned f0, unsigned f1) {
  const std::size_t rowIn = static_cast<std::size_t>(NT) * Cin;
  V prev[NT], cur[NT], next[NT];
  const unsigned first = f0 > 0 ? f0 - 1 : 0, last = std::min(f1 + 1, F);
  // At input row f: prev = output f - 1, cur = f, next = f + 1.
  auto initRow = [&](int r, V* dst) {
    for (int j = 0; j < NT; ++j)
      dst[j] = r >= static_cast<int>(f0) && r < static_cast<int>(f1) ? sink.init(c, r, j) : S::zero();
  };
  initRow(static_cast<int>(first) - 1, prev);
  initRow(static_cast<int>(first), cur);
  for (unsigned f = first; f < last; ++f) {
    initRow(static_cast<int>(f) + 1, next);
    const unsigned fed = rowsFed(static_cast<int>(f), static_cast<int>(f0), static_cast<int>(f1));
    const bool hasPrev = fed & kAbove, hasCur = fed & kHere, hasNext = fed & kBelow;
    const float* xc = x + f * rowIn;
    const float* w = w0;
    for (unsigned ci = 0; ci < Cin; ++ci, w += 9 * W, ++xc) {
#pragma GCC unroll 3
      for (int a = 0; a < 3; ++a) {
        const V wb0 = S::load(w + (3 * a + 0) * W);
        const V wb1 = S::load(w + (3 * a + 1) * W);
        const V wb2 = S::load(w + (3 * a + 2) * W);
#pragma GCC unroll 2
        for (int j = 0; j < NT; ++j) {
          const int ti = j + a - 1;
          if (ti < 0 || ti >= NT) continue;
          const V v = S::bcast(xc + ti * Cin);
          if (hasPrev) prev[j] = S::fma(v, wb2, prev[j]);
          if (hasCur) cur[j] = S::fma(v, wb1, cur[j]);
          if (hasNext) next[j] = S::fma(v, wb0, next[j]);
        }
      }
    }
    for (int j = 0; j < NT; ++j) {
      if (hasPrev) sink.store(c, f - 1, j, prev[j]);
      prev[j] = cur[j];
      cur[j] = next[j];
    }
  }
  // The share's last row is complete once input row f1 (or the tensor's end) was consumed.
  if (last == F && F - 1 >= f0 && F - 1 < f1)
    for (int j = 0; j < NT; ++j) sink.store(c, F - 1, j, prev[j]);
}

template <class Sink>
void conv3x3(const float* x, const float* packedW, const Sink& sink, unsigned F, unsigned T, unsigned Cin, unsigned c0,
             unsigned c1, unsigned f0, unsigned f1, float* scratch) {
  if (f0 >= f1) return;
  for (unsigned c = c0; c < c1; c += W) {
    const float* w = packedW + static_cast<std::size_t>(c) * Cin * 9;
    if (T == 1) conv3x3Registers<1>(x, w, sink, c, F, Cin, f0, f1);
    else if (T == 2) conv3x3Registers<2>(x, w, sink, c, F, Cin, f0, f1);
    else conv3x3Rows(x, w, sink, c, F, T, Cin, f0, f1, scratch);
  }
}

void conv3x3Blocked(const float* x, const float* packedW, float* h, std::uint32_t F, std::uint32_t T,
                    std::uint32_t Cin, std::uint32_t C1, std::uint32_t c0, std::uint32_t c1, std::uint32_t f0,
                    std::uint32_t f1, float* scratch) {
  conv3x3(x, packedW, BlockedSink{h, F, T, C1}, F, T, Cin, c0, c1, f0, f1, scratch);
}

void conv3x3Accumulate(const float* g, const float* packedW, float* out, std::uint32_t F, std::uint32_t T,
                       std::uint32_t Cin, std::uint32_t C1, std::uint32_t c0, std::uint32_t c1, std::uint32_t f0,
                       std::uint32_t f1, std::uint32_t outStride, float* scratch) {
  conv3x3(g, packedW, AccumulateSink{out, T, outStride, C1}, F, T, Cin, c0, c1, f0, f1, scratch);
}

// ---- frequency block -------------------------------------------------------------------------

constexpr int kFreqSteps = W == 16 ? 4 : 2;

// NT consecutive time steps of the group at channel c (NT > 1 shares each weight broadcast).
template <int NT>
void frequencySteps(const float* hb /* step t */, std::size_t stepStride, unsigned F, unsigned T, unsigned t,
                    unsigned C1, unsigned c, float* gOut, V s2, V o2, V s3, V o3, V s4, V o4, float* scratch,
                    const float* packedDown, const float* packedUp) {
  const unsigned Q = F / 4, lanes = lanesAt(c, C1);
  float* a = scratch;                  // NT x F x W
  float* b = scratch + kFreqSteps * F * W;  // NT x F/4 x W
  for (int k = 0; k < NT; ++k)
    for (unsigned f = 0; f < F; ++f) S::store(a + (k * F + f) * W, normRelu(S::load(hb + k * stepStride + W * f), s2, o2));
  // b[j] = N3(sum_f D[j][f] a[f]), four rows j at a time from the 4-row panels.
  for (unsigned j0 = 0; j0 < Q; j0 += 4) {
    const float* w = packedDown + static_cast<std::size_t>(j0) * F;
    V acc[NT][4];
    for (auto& r : acc)
      for (auto& q : r) q = S::zero();
    for (unsigned f = 0; f < F; ++f, w += 4) {
      V av[NT];
#pragma GCC unroll 4
      for (int k = 0; k < NT; ++k) av[k] = S::load(a + (k * F + f) * W);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) {
        const V wv = S::bcast(w + r);
#pragma GCC unroll 4
        for (int k = 0; k < NT; ++k) acc[k][r] = S::fma(wv, av[k], acc[k][r]);
      }
    }
    for (int k = 0; k < NT; ++k)
      for (int r = 0; r < 4; ++r) S::store(b + (k * Q + j0 + r) * W, normRelu(acc[k][r], s3, o3));
  }
  // g[f] = N4(h[f] + sum_j U[f][j] b[j]), four rows f at a time (half of an 8-row panel).
  for (unsigned f0 = 0; f0 < F; f0 += 4) {
    const float* w = packedUp + static_cast<std::size_t>(f0 & ~7u) * Q + (f0 & 4u);
    V acc[NT][4];
    for (int k = 0; k < NT; ++k)
      for (int r = 0; r < 4; ++r) acc[k][r] = S::load(hb + k * stepStride + W * (f0 + r));
    for (unsigned j = 0; j < Q; ++j, w += 8) {
      V bv[NT];
#pragma GCC unroll 4
      for (int k = 0; k < NT; ++k) bv[k] = S::load(b + (k * Q + j) * W);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) {
        const V wv = S::bcast(w + r);
#pragma GCC unroll 4
        for (int k = 0; k < NT; ++k) acc[k][r] = S::fma(wv, bv[k], acc[k][r]);
      }
    }
    for (int k = 0; k < NT; ++k)
      for (int r = 0; r < 4; ++r)
        S::storeN(gOut + (static_cast<std::size_t>(f0 + r) * T + t + k) * C1 + c, normRelu(acc[k][r], s4, o4), lanes);
  }
}

void frequencyBlock(const float* h, std::uint32_t C1, std::uint32_t F, std::uint32_t T, float* gOut,
                    const float* scale2, const float* bias2, const float* scale3, const float* bias3,
                    const float* scale4, const float* bias4, float* scratch, const float* packedDown,
                    const float* packedUp, std::uint32_t i0, std::uint32_t i1) {
  const std::size_t stepStride = static_cast<std::size_t>(W) * F;
  for (unsigned item = i0; item < i1;) {
    const unsigned grp = item / T, c = grp * W;
    unsigned t = item % T;
    const unsigned tEnd = std::min<unsigned>(T, t + (i1 - item));  // this group's steps in the share
    const V s2 = S::load(scale2 + c), o2 = S::load(bias2 + c);
    const V s3 = S::load(scale3 + c), o3 = S::load(bias3 + c);
    const V s4 = S::load(scale4 + c), o4 = S::load(bias4 + c);
    const float* hg = h + static_cast<std::size_t>(c) * T * F;
    item += tEnd - t;
    for (; t + kFreqSteps <= tEnd; t += kFreqSteps)
      frequencySteps<kFreqSteps>(hg + t * stepStride, stepStride, F, T, t, C1, c, gOut, s2, o2, s3, o3, s4, o4,
                                 scratch, packedDown, packedUp);
    if (kFreqSteps > 2 && t + 2 <= tEnd) {
      frequencySteps<2>(hg + t * stepStride, stepStride, F, T, t, C1, c, gOut, s2, o2, s3, o3, s4, o4, scratch,
                        packedDown, packedUp);
      t += 2;
    }
    for (; t < tEnd; ++t)
      frequencySteps<1>(hg + t * stepStride, stepStride, F, T, t, C1, c, gOut, s2, o2, s3, o3, s4, o4, scratch,
                        packedDown, packedUp);
  }
}

// ---- 2x2 down and up sampling ----------------------------------------------------------------

// Down-sampling: per 24-channel block, output rows fo and fo + 1 at P steps in registers, each
// weight load serving 2P positions. 24 channels are 3 vectors of 8 lanes, or one of 16 and one
// of 8 (the lower half of the same broadcast).
constexpr int kDownSteps = W == 16 ? 4 : 2;
constexpr unsigned kDownV = 24 / W;      // whole W-lane vectors per block
constexpr bool kDownTail = 24 % W != 0;  // and an 8-lane one

// g holds the normalised inputs of rows 2fo .. 2fo + 3 (offset ro) and steps 2to .. 2to + 2P - 1
// (offset so) at (ro·2P + so)·Cin. Each output sums the sections (a, b) in packing order, then
// the input channels.
template <int P>
inline void downTile(const float* g, unsigned Cin, const float* w, float* y0, float* y1, unsigned Cout) {
  static constexpr unsigned kSections[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};  // (a, b)
  V acc[2][P][kDownV];
  V8 tail[2][P];
  for (int r = 0; r < 2; ++r)
    for (int j = 0; j < P; ++j) {
      for (auto& v : acc[r][j]) v = S::zero();
      tail[r][j] = S8::zero();
    }
  const std::size_t section = static_cast<std::size_t>(Cin) * 24;
  for (unsigned s = 0; s < 4; ++s) {
    const unsigned a = kSections[s][0], b = kSections[s][1];
    const float* ws = w + s * section;
    const float* g0 = g + (b * 2 * P + a) * Cin;        // output row fo
    const float* g1 = g + ((2 + b) * 2 * P + a) * Cin;  // output row fo + 1
    for (unsigned ci = 0; ci < Cin; ++ci, ws += 24) {
      V wv[kDownV];
      for (unsigned v = 0; v < kDownV; ++v) wv[v] = S::load(ws + v * W);
      const V8 wt = kDownTail ? S8::load(ws + kDownV * W) : S8::zero();
#pragma GCC unroll 8
      for (int j = 0; j < P; ++j)
#pragma GCC unroll 2
        for (int r = 0; r < 2; ++r) {
          const V x = S::bcast((r ? g1 : g0) + 2 * j * Cin + ci);
          for (unsigned v = 0; v < kDownV; ++v) acc[r][j][v] = S::fma(x, wv[v], acc[r][j][v]);
          if (kDownTail) tail[r][j] = S8::fma(S::lower(x), wt, tail[r][j]);
        }
    }
  }
  for (int r = 0; r < 2; ++r)
    for (int j = 0; j < P; ++j) {
      float* o = (r ? y1 : y0) + static_cast<std::size_t>(j) * Cout;
      for (unsigned v = 0; v < kDownV; ++v) S::store(o + v * W, acc[r][j][v]);
      if (kDownTail) S8::store(o + kDownV * W, tail[r][j]);
    }
}

template <int P>
void downSteps(const float* x, unsigned T, unsigned Cin, unsigned Cout, const float* packedW, const float* scale,
               const float* bias, float* y, float* gather, unsigned fo, unsigned to) {
  const unsigned To = T / 2;
  for (unsigned ro = 0; ro < 4; ++ro)
    for (unsigned so = 0; so < 2 * P; ++so) {
      const float* src = x + (static_cast<std::size_t>(2 * fo + ro) * T + 2 * to + so) * Cin;
      float* dst = gather + (ro * 2 * P + so) * Cin;
      for (unsigned c = 0; c < Cin; c += W) {
        const unsigned n = std::min(W, Cin - c);
        S::storeN(dst + c, normRelu(S::loadN(src + c, n), S::load(scale + c), S::load(bias + c)), n);
      }
    }
  float* y0 = y + (static_cast<std::size_t>(fo) * To + to) * Cout;
  float* y1 = y0 + static_cast<std::size_t>(To) * Cout;
  for (unsigned blk = 0; blk < Cout; blk += 24)
    downTile<P>(gather, Cin, packedW + static_cast<std::size_t>(blk) * Cin * 4, y0 + blk, y1 + blk, Cout);
}

void downsample2x2(const float* x, std::uint32_t F, std::uint32_t T, std::uint32_t Cin, std::uint32_t Cout,
                   const float* packedW, const float* scale, const float* bias, float* y, float* gather,
                   std::uint32_t fo0, std::uint32_t fo1) {
  (void)F;
  const unsigned To = T / 2;
  for (unsigned fo = fo0; fo < fo1; fo += 2) {
    unsigned to = 0;
    for (; to + kDownSteps <= To; to += kDownSteps)
      downSteps<kDownSteps>(x, T, Cin, Cout, packedW, scale, bias, y, gather, fo, to);
    if (kDownSteps > 2 && to + 2 <= To) {
      downSteps<2>(x, T, Cin, Cout, packedW, scale, bias, y, gather, fo, to);
      to += 2;
    }
    for (; to < To; ++to) downSteps<1>(x, T, Cin, Cout, packedW, scale, bias, y, gather, fo, to);
  }
}

// Up-sampling: per group of W output channels, P input steps x 4 taps in registers, each weight
// vector serving P positions (P = 6 of 32 registers, 3 of 16).
constexpr int kUpSteps = W == 16 ? 6 : 2;

template <int P>
inline void upTile(const float* v, unsigned Cin, const float* w, std::size_t section, float* y, std::size_t rowOut,
                   unsigned Co, unsigned lanes) {
  V acc[P][4];
  for (auto& p : acc)
    for (auto& q : p) q = S::zero();
  for (unsigned ci = 0; ci < Cin; ++ci) {
    V ws[4];
#pragma GCC unroll 4
    for (int s = 0; s < 4; ++s) ws[s] = S::load(w + s * section + ci * W);
#pragma GCC unroll 6
    for (int j = 0; j < P; ++j) {
      const V x = S::bcast(v + j * Cin + ci);
#pragma GCC unroll 4
      for (int s = 0; s < 4; ++s) acc[j][s] = S::fma(x, ws[s], acc[j][s]);
    }
  }
  // Sections (a, b) = (0,0), (0,1), (1,0), (1,1) land at (2f + b, 2t + a).
  for (int j = 0; j < P; ++j) {
    float* o = y + static_cast<std::size_t>(2 * j) * Co;
    S::storeN(o, acc[j][0], lanes);
    S::storeN(o + rowOut, acc[j][1], lanes);
    S::storeN(o + Co, acc[j][2], lanes);
    S::storeN(o + rowOut + Co, acc[j][3], lanes);
  }
}

void upsample2x2(const float* x, std::uint32_t F, std::uint32_t T, std::uint32_t Cin, std::uint32_t Cout,
                 const float* packedW, const float* scale, const float* bias, const float* skip, float* y, float* act,
                 std::uint32_t f0, std::uint32_t f1) {
  (void)F;
  for (std::size_t p = static_cast<std::size_t>(f0) * T; p < static_cast<std::size_t>(f1) * T; ++p)
    for (unsigned c = 0; c < Cin; c += W) {
      const unsigned n = std::min(W, Cin - c);
      S::storeN(act + p * Cin + c, normRelu(S::loadN(x + p * Cin + c, n), S::load(scale + c), S::load(bias + c)), n);
    }
  const unsigned To = 2 * T, Co = 2 * Cout;
  const std::size_t section = static_cast<std::size_t>(Cin) * W, rowOut = static_cast<std::size_t>(To) * Co;
  for (unsigned c = 0; c < Cout; c += W) {
    const float* w = packedW + static_cast<std::size_t>(c) * Cin * 4;
    const unsigned lanes = lanesAt(c, Cout);
    for (unsigned f = f0; f < f1; ++f) {
      const float* v = act + static_cast<std::size_t>(f) * T * Cin;
      float* o = y + static_cast<std::size_t>(2 * f) * rowOut + c;
      unsigned t = 0;
      for (; t + kUpSteps <= T; t += kUpSteps)
        upTile<kUpSteps>(v + t * Cin, Cin, w, section, o + 2 * t * Co, rowOut, Co, lanes);
      // The rest in tiles of 4, 2 and 1 steps: single steps leave too few accumulators in flight.
      if (kUpSteps > 4 && t + 4 <= T) {
        upTile<4>(v + t * Cin, Cin, w, section, o + 2 * t * Co, rowOut, Co, lanes);
        t += 4;
      }
      if (kUpSteps > 2 && t + 2 <= T) {
        upTile<2>(v + t * Cin, Cin, w, section, o + 2 * t * Co, rowOut, Co, lanes);
        t += 2;
      }
      for (; t < T; ++t) upTile<1>(v + t * Cin, Cin, w, section, o + 2 * t * Co, rowOut, Co, lanes);
    }
  }
  for (std::size_t q = static_cast<std::size_t>(2 * f0) * To; q < static_cast<std::size_t>(2 * f1) * To; ++q)
    std::memcpy(y + q * Co + Cout, skip + q * Cout, Cout * sizeof(float));
}

// ---- mask projection and application ---------------------------------------------------------

void projectMask(const float* y, const float* packedW, float* mask, std::uint32_t frames, std::uint32_t f0,
                 std::uint32_t f1) {
  constexpr unsigned kC = 48;
  const std::size_t row = static_cast<std::size_t>(frames) * kC;
  for (unsigned fb = f0; fb < f1; fb += 4) {
    for (unsigned t = 0; t < frames; ++t) {
      const float* src = y + fb * row + static_cast<std::size_t>(t) * kC;
      // acc[r][h]: row fb + r, outputs 8h .. 8h + 7 (the 16 outputs in two vectors).
      V8 acc[4][2];
      for (auto& r : acc) r[0] = r[1] = S8::zero();
      for (unsigned c = 0; c < kC; ++c) {
        const V8 w0 = S8::load(packedW + c * 16), w1 = S8::load(packedW + c * 16 + 8);
#pragma GCC unroll 4
        for (unsigned r = 0; r < 4; ++r) {
          const V8 v = S8::relu(S8::bcast(src + r * row + c));
          acc[r][0] = S8::fma(v, w0, acc[r][0]);
          acc[r][1] = S8::fma(v, w1, acc[r][1]);
        }
      }
      // Output o = 4p + s: a 4x4 transpose per plane p turns lane s of rows fb..fb+3 into the
      // 4 consecutive bins 512s + fb .. 512s + fb + 3.
      for (unsigned p = 0; p < 4; ++p) {
        const unsigned h = p / 2;
        auto half = [&](unsigned r) {
          return p % 2 ? _mm256_extractf128_ps(acc[r][h], 1) : _mm256_castps256_ps128(acc[r][h]);
        };
        __m128 r0 = half(0), r1 = half(1), r2 = half(2), r3 = half(3);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        float* dst = mask + (static_cast<std::size_t>(p) * frames + t) * 2048 + fb;
        _mm_storeu_ps(dst, r0);
        _mm_storeu_ps(dst + 512, r1);
        _mm_storeu_ps(dst + 1024, r2);
        _mm_storeu_ps(dst + 1536, r3);
      }
    }
  }
}

void applyMasks(const float* X, const float* const* masks, unsigned count, std::uint32_t frames, float* out,
                std::size_t i0, std::size_t i1) {
  const std::size_t plane = static_cast<std::size_t>(frames) * 2048, stem = 4 * plane;
  for (unsigned k = 0; k < 2; ++k) {
    const float* xr = X + 2 * k * plane;
    const float* xi = xr + plane;
    for (std::size_t i = i0; i < i1; i += W) {
      const V re = S::load(xr + i), im = S::load(xi + i);
      for (unsigned m = 0; m < count; ++m) {
        const float* mr = masks[m] + 2 * k * plane;
        const V a = S::load(mr + i), b = S::load(mr + plane + i);
        float* o = out + m * stem + 2 * k * plane;
        S::store(o + i, S::fms(re, a, S::mul(im, b)));
        S::store(o + plane + i, S::fma(re, b, S::mul(im, a)));
      }
    }
  }
}

}  // namespace

const KernelSet& kernelSet() {
  static constexpr KernelSet set{kSetName,          W,           projectSpectrum, shortcutAndNorm, conv3x3Blocked,
                                 frequencyBlock,    conv3x3Accumulate, downsample2x2,   upsample2x2,     projectMask,
                                 applyMasks};
  return set;
}
