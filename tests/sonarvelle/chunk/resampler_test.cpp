// LinearResampler: interpolated values, call-split invariance bit for bit, int16 scaling.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "linear_resampler.h"

namespace {

using sv::LinearResampler;

// Runs a planar stereo stream through the resampler in calls of random size (or in one call),
// as the core does: every channel starts a call from the same phase.
std::vector<float> planarStream(const std::vector<float>& in, std::size_t frames, float ratio, unsigned seed,
                                std::size_t outFrames) {
  LinearResampler r;
  r.ratio = ratio;
  std::vector<float> out(2 * outFrames);
  std::mt19937 rng(seed);
  std::size_t p = 0, q = 0;
  while (q < outFrames && p < frames) {
    unsigned avail = seed ? 1 + rng() % 300 : unsigned(frames);
    unsigned want = seed ? rng() % 300 : unsigned(outFrames);
    avail = unsigned(std::min<std::size_t>(avail, frames - p));
    want = unsigned(std::min<std::size_t>(want, outFrames - q));
    const float phase = r.phase;
    unsigned produced = 0, consumed = 0;
    for (unsigned c = 0; c < 2; ++c) {
      r.phase = phase;
      r.floatPlanar(in.data() + c * frames + p, out.data() + c * outFrames + q, c, avail, want);
      produced = r.produced;
      consumed = r.consumed;
    }
    r.phase = r.runningPhase;
    p += consumed;
    q += produced;
  }
  out.resize(2 * outFrames);
  return out;
}

TEST(LinearResampler, RandomCallSplitsMatchOneCallBitForBit) {
  const std::size_t frames = 20000;
  std::vector<float> in(2 * frames);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (auto& x : in) x = dist(rng);
  for (float ratio : {48000.0f / 44100.0f, 22050.0f / 44100.0f, 96000.0f / 44100.0f}) {
    const std::size_t outFrames = std::size_t((frames - 2) / ratio);
    auto whole = planarStream(in, frames, ratio, 0, outFrames);
    for (unsigned seed : {1u, 2u, 3u}) {
      auto split = planarStream(in, frames, ratio, seed, outFrames);
      EXPECT_EQ(0, std::memcmp(whole.data(), split.data(), whole.size() * sizeof(float)))
          << "ratio " << ratio << " seed " << seed;
    }
  }
}

TEST(LinearResampler, RampComesOutInterpolated) {
  LinearResampler r;
  r.ratio = 48000.0f / 44100.0f;
  std::vector<float> ramp(1000), out(900);
  for (unsigned i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
  r.floatPlanar(ramp.data(), out.data(), 0, 1000, 900);
  EXPECT_EQ(out[0], 0.0f);  // the history starts at zero
  // The phase starts at the older of two zero history frames, so once real frames fill the
  // history, output m lies at input position m * ratio - 2.
  for (unsigned m = 3; m < 900; ++m) EXPECT_NEAR(out[m], m * r.ratio - 2.0f, 2e-3f) << m;
}

TEST(LinearResampler, WantingNothingConsumesNothing) {
  LinearResampler r;
  r.ratio = 1.5f;
  float in[4] = {1, 2, 3, 4}, out[4];
  r.floatPlanar(in, out, 0, 4, 0);
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_EQ(r.produced, 0u);
}

TEST(LinearResampler, RunningOutOfInputConsumesAllOfIt) {
  LinearResampler r;
  r.ratio = 2.5f;
  float in[3] = {1, 2, 3}, out[10];
  r.floatPlanar(in, out, 0, 3, 10);
  EXPECT_EQ(r.consumed, 3u);
  EXPECT_LT(r.produced, 10u);
}

TEST(LinearResampler, Int16EqualsFloatOnScaledData) {
  const unsigned frames = 3000;
  std::vector<std::int16_t> pcm(2 * frames);
  std::vector<float> scaled(2 * frames);
  std::mt19937 rng(5);
  for (unsigned i = 0; i < pcm.size(); ++i) {
    pcm[i] = std::int16_t(int(rng() % 65536) - 32768);
    scaled[i] = float(pcm[i]) * LinearResampler::kInt16Scale;
  }
  EXPECT_EQ(LinearResampler::kInt16Scale, 1.0f / 32767.0f);
  const unsigned want = 2500;
  std::vector<float> a0(want), a1(want), b0(want), b1(want);
  float* outA[2] = {a0.data(), a1.data()};
  float* outB[2] = {b0.data(), b1.data()};
  LinearResampler x, y;
  x.ratio = y.ratio = 1.1f;
  x.int16Interleaved(pcm.data(), outA, frames, want);
  y.floatInterleaved(scaled.data(), outB, frames, want);
  EXPECT_EQ(a0, b0);
  EXPECT_EQ(a1, b1);
  EXPECT_EQ(x.consumed, y.consumed);

  // Planar int16 against planar float, channel 1 of a planar layout.
  std::vector<float> c(want), d(want);
  LinearResampler u, v;
  u.ratio = v.ratio = 0.9f;
  u.int16Planar(pcm.data() + frames, c.data(), 1, frames, want);
  v.floatPlanar(scaled.data() + frames, d.data(), 1, frames, want);
  EXPECT_EQ(c, d);
}

TEST(LinearResampler, InterleavedMatchesTheLinearFormula) {
  LinearResampler r;
  r.ratio = 0.75f;
  const float in[8] = {1, -1, 2, -2, 3, -3, 4, -4};
  float l[6], rr[6];
  float* out[2] = {l, rr};
  r.floatInterleaved(in, out, 4, 6);
  EXPECT_EQ(l[0], 0.0f);
  // Frame 1: t 0.75 between history 0 and nothing read yet -> 0; frame 2: t 1.5 -> read frame 0
  // (t 0.5, prev 0, cur 1) -> 0.5.
  EXPECT_FLOAT_EQ(l[2], 0.5f);
  EXPECT_FLOAT_EQ(rr[2], -0.5f);
}

}  // namespace
