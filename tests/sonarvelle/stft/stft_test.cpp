// STFT and inverse STFT: round trips over the geometries and layouts, one frame against a naive
// double-precision DFT, the frame pair's delay, the silence flag, the extra block and the
// residual.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "stft.h"

namespace {

using sv::BlockIstft;
using sv::BlockStft;
using sv::TensorLayout;

// An absolute bound, meant for signals within -1 to 1 as randomSignal makes them.
constexpr float kRoundTripTolerance = 1e-5f;

// The same seed gives the same samples on each run. Callers with several channels read the result
// as planar: all samples of channel 0, then all of channel 1.
std::vector<float> randomSignal(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

float maxAbsDiff(const float* a, const float* b, std::size_t n) {
  float m = 0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// `chunk` counts samples per channel. `nyquist` says whether the tensor carries bin B, and
// `complexdim` selects interleaved (re, im) pairs in place of separate planes.
struct Geometry {
  unsigned frames, chunk, numBins;
  bool normalized, nyquist, complexdim;
};

// Runs one chunk through forward, hands the spectrum back unchanged as the model's output (one
// stem, R = C) and returns the inverse. `edit` may change the output tensor first.
template <class Edit>
std::vector<float> blockRoundTrip(const Geometry& g, unsigned channels, const std::vector<float>& x, Edit edit) {
  BlockStft stft(g.chunk, channels, g.frames, g.numBins, g.normalized);
  // No extra block is passed, so the inverse keeps its default factors and changes nothing by
  // itself.
  BlockIstft istft(g.chunk, channels, channels, nullptr, 0, g.frames, g.numBins, g.normalized);
  EXPECT_TRUE(stft.ok() && istft.ok());
  // Clearing the low bit gives B from either way of counting bins: 257 and 256 both become 256.
  // With `nyquist` set the tensor has 257 bins in both cases.
  const unsigned b = g.numBins & ~1u;
  const TensorLayout layout{g.frames, g.nyquist ? b + 1 : b, g.complexdim};
  // blockSize covers the real and imaginary values of one channel, hence the product with the
  // channel count.
  std::vector<float> in(layout.blockSize() * channels), out;
  stft.forward(x.data(), in.data(), g.nyquist, g.complexdim);
  // A separate copy, because the inverse also takes `in` as the mixture's spectrum and an edit of
  // the stem must not reach it.
  out = in;
  edit(out, layout);
  std::vector<float> stems(std::size_t{channels} * g.chunk);
  istft.inverse(out.data(), nullptr, -1, stems.data(), g.nyquist, g.complexdim, in.data());
  return stems;
}

TEST(BlockStft, RoundTripGivesTheChunkBackIncludingItsEdges) {
  const Geometry cases[] = {
      {16, 15360, 2049, false, true, false},  // the karaoke development model
      {4, 600, 257, false, true, false},
      {8, 1000, 257, true, true, true},
      {2, 300, 256, true, true, false},
      {3, 513, 257, false, true, true},
      {9, 1001, 129, true, true, false},
  };
  // The hop is chunk / (frames - 1) in whole samples: 1024, 200, 142, 300, 256 and 125. In the
  // cases of 1000, 513 and 1001 samples the division leaves a remainder, so the last frame is
  // centred a little before the chunk's end: 7 x 142 = 994 of 1000.
  for (const auto& g : cases) {
    SCOPED_TRACE(testing::Message() << "F=" << g.frames << " N=" << g.chunk << " bins=" << g.numBins
                                    << " normalized=" << g.normalized << " complexdim=" << g.complexdim);
    const unsigned channels = 2;
    // The chunk length doubles as the seed, which gives each geometry its own signal.
    auto x = randomSignal(std::size_t{channels} * g.chunk, g.chunk);
    auto y = blockRoundTrip(g, channels, x, [](std::vector<float>&, const TensorLayout&) {});
    EXPECT_LT(maxAbsDiff(x.data(), y.data(), x.size()), kRoundTripTolerance);
    // The edges explicitly: the first and last samples of each channel.
    for (unsigned c = 0; c < channels; ++c) {
      // Around these samples the frames reach into the padding. The comparison above includes them
      // already, but a failure here names the edge.
      EXPECT_NEAR(y[c * g.chunk], x[c * g.chunk], kRoundTripTolerance);
      EXPECT_NEAR(y[(c + 1) * g.chunk - 1], x[(c + 1) * g.chunk - 1], kRoundTripTolerance);
    }
  }
}

// Zeroing bin B in a tensor that has it must give the same signal as a tensor that never had it.
// Clearing the real part is enough, since the imaginary part of that bin is zero for real input.
TEST(BlockStft, WithoutTheNyquistBinOnlyThatComponentIsLost) {
  for (bool complexdim : {false, true}) {
    const Geometry with{4, 600, 257, true, true, complexdim}, without{4, 600, 257, true, false, complexdim};
    auto x = randomSignal(2 * 600, 7);
    const unsigned b = 256;
    auto a = blockRoundTrip(with, 2, x, [&](std::vector<float>& out, const TensorLayout& l) {
      for (unsigned c = 0; c < 2; ++c)
        for (unsigned t = 0; t < 4; ++t) out[l.re(c, t, b)] = 0.0f;
    });
    auto n = blockRoundTrip(without, 2, x, [](std::vector<float>&, const TensorLayout&) {});
    EXPECT_LT(maxAbsDiff(a.data(), n.data(), a.size()), 1e-6f);
    // Noise has energy at Nyquist, so this shows that the match above is not simply two perfect
    // round trips.
    EXPECT_GT(maxAbsDiff(x.data(), n.data(), x.size()), 1e-4f);  // something was lost
  }
}

TEST(BlockStft, OneFrameMatchesANaiveDft) {
  // Frames 0 and F-1 reach into the reflection padding on either side.
  const unsigned n = 200, frames = 5, numBins = 65, b = 64, hop = n / (frames - 1);
  auto x = randomSignal(n, 3);
  BlockStft stft(n, 1, frames, numBins, true);
  ASSERT_TRUE(stft.ok());
  const TensorLayout layout{frames, b + 1, false};
  std::vector<float> tensor(layout.blockSize());
  stft.forward(x.data(), tensor.data(), true, false);

  // The transform is 2B = 128 samples long and the normalized form scales by 1/sqrt(128), about
  // 0.088.
  const double scale = 1.0 / std::sqrt(2.0 * b);
  // Frame 2 is centred on sample 100 and spans 36 to 163, so it needs no padding. Frame 0 starts
  // at -64 and frame 4 ends at 263.
  for (unsigned t : {0u, 2u, frames - 1}) {
    for (unsigned k = 0; k <= b; ++k) {
      std::complex<double> sum = 0;
      for (unsigned i = 0; i < 2 * b; ++i) {
        // Frames are centred on multiples of the hop. The reflection does not repeat the edge
        // sample: -1 reads sample 1, -64 reads 64, and past the end 200 reads 198 and 263 reads
        // 135.
        long pos = long(hop * t) - long(b) + long(i);
        if (pos < 0) pos = -pos;
        if (pos > long(n) - 1) pos = 2 * (long(n) - 1) - pos;
        // The periodic Hann window: 0 at i = 0 and 1 at i = 64, with no second zero at the last
        // sample.
        const double w = 0.5 - 0.5 * std::cos(M_PI * i / b);
        // The phase counts from the start of the window, not from its centre or the start of the
        // chunk. Another origin would change the signs of the bins.
        sum += x[pos] * w * std::polar(1.0, -2.0 * M_PI * double(i) * k / (2.0 * b));
      }
      sum *= scale;
      EXPECT_NEAR(tensor[layout.re(0, t, k)], sum.real(), 1e-4) << "t=" << t << " k=" << k;
      // Bins 0 and B of a real signal have no imaginary part, so an exact zero is expected there
      // and not the rounding left in the sum.
      EXPECT_NEAR(tensor[layout.im(0, t, k)], (k == 0 || k == b) ? 0.0 : sum.imag(), 1e-4) << "t=" << t << " k=" << k;
    }
  }
}

TEST(BlockStft, SilenceFlag) {
  BlockStft stft(600, 2, 4, 257, false);
  std::vector<float> x(1200, 0.0f), tensor(2 * 2 * 4 * 257);
  EXPECT_TRUE(stft.forward(x.data(), tensor.data(), true, false));
  // The flag means exactly zero, not merely quiet. The square of 1e-30 underflows to 0 in float,
  // so a test on summed energy would miss this sample, and its place at the very end shows that
  // both channels are scanned in full.
  x[1199] = 1e-30f;  // one sample of the second channel
  EXPECT_FALSE(stft.forward(x.data(), tensor.data(), true, false));

  sv::FrameStft frame(257, 2);
  std::vector<float> zeros(256, 0.0f), ftensor(2 * 2 * 257);
  // Zeros in one call do not make the frame pair's output silent, since it still owes the samples
  // of earlier calls.
  EXPECT_FALSE(frame.forward(zeros.data(), ftensor.data(), true, false));
}

TEST(FrameStft, PairDelaysByExactlyThreeHops) {
  const unsigned numBins = 257, b = 256, h = b / 2, channels = 2, calls = 12;
  sv::FrameStft stft(numBins, channels);
  sv::FrameIstft istft(numBins, channels);
  ASSERT_TRUE(stft.ok() && istft.ok());
  // Both passes use the same two objects without a reset, so the second starts with the first
  // one's history still inside.
  for (bool complexdim : {false, true}) {
    auto x = randomSignal(std::size_t{channels} * h * calls, 11);  // call k: channel c at (k*C + c)*H
    std::vector<float> tensor(channels * 2 * (b + 1)), out(std::size_t{channels} * h * calls);
    for (unsigned k = 0; k < calls; ++k) {
      stft.forward(x.data() + std::size_t{k} * channels * h, tensor.data(), true, complexdim);
      istft.inverse(tensor.data(), nullptr, -1, out.data() + std::size_t{k} * channels * h, true, complexdim, nullptr);
    }
    // Call 5 returns what call 2 was given. Calls 0 to 2 return samples from before this pass and
    // are not compared.
    for (unsigned k = 3; k < calls; ++k) {
      const float* want = x.data() + std::size_t{k - 3} * channels * h;
      const float* got = out.data() + std::size_t{k} * channels * h;
      EXPECT_LT(maxAbsDiff(want, got, channels * h), kRoundTripTolerance) << "call " << k;
    }
  }
}

// The block is the raw bytes of the floats in native order: per-bin factors first, then one
// divisor per frame, then one mixture weight per frame.
std::vector<unsigned char> extraBlock(const std::vector<float>& values) {
  std::vector<unsigned char> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

TEST(BlockIstft, ExtraBlockFactorsAndWeights) {
  const unsigned n = 600, frames = 4, numBins = 257, b = 256, channels = 2, r = 2;
  // 2 x 2 x 257 = 1028 per-bin values. With 4 divisors and 4 weights a full block has 1036 floats,
  // or 4144 bytes.
  const std::size_t perBin = 2 * r * (b + 1);
  auto x = randomSignal(2 * n, 5);
  BlockStft stft(n, channels, frames, numBins, false);

  // Each run builds its own inverse, so no factors carry over between cases. `out` is copied
  // before the inverse call because that call may change `in`.
  auto run = [&](const std::vector<unsigned char>& extra, bool nyquist, bool complexdim, auto edit) {
    BlockIstft istft(n, channels, r, extra.data(), extra.size(), frames, numBins, false);
    const TensorLayout layout{frames, nyquist ? b + 1 : b, complexdim};
    std::vector<float> in(channels * layout.blockSize()), stems(r * n);
    stft.forward(x.data(), in.data(), nyquist, complexdim);
    std::vector<float> out = in;
    edit(in, out, layout);
    istft.inverse(out.data(), nullptr, -1, stems.data(), nyquist, complexdim, in.data());
    return stems;
  };
  auto none = [](auto&, auto&, const auto&) {};

  // Per-bin e = 2 halves the output (factor 1/e); the divisors stay 1, the weights 0.
  std::vector<float> halves(perBin + 2 * frames, 2.0f);
  // Floats 1028 to 1031 are the divisors and 1032 to 1035 the weights.
  std::fill(halves.begin() + perBin, halves.begin() + perBin + frames, 1.0f);
  std::fill(halves.begin() + perBin + frames, halves.end(), 0.0f);
  auto half = run(extraBlock(halves), true, false, none);
  for (std::size_t i = 0; i < half.size(); ++i) ASSERT_NEAR(half[i], 0.5f * x[i], 1e-5f);

  // A block of any other length leaves the defaults: a plain round trip.
  auto wrong = extraBlock(halves);
  // 4140 bytes in place of 4144. The values would still halve the signal if they were taken, so an
  // unchanged round trip proves that the block was ignored.
  wrong.resize(wrong.size() - 4);
  auto plain = run(wrong, true, false, none);
  EXPECT_LT(maxAbsDiff(plain.data(), x.data(), x.size()), kRoundTripTolerance);

  // Per-frame divisor 4 on every frame quarters it.
  std::vector<float> divisors(perBin + 2 * frames, 1.0f);
  std::fill(divisors.begin() + perBin + frames, divisors.end(), 0.0f);
  std::fill(divisors.begin() + perBin, divisors.begin() + perBin + frames, 4.0f);
  auto quarter = run(extraBlock(divisors), true, true, none);
  for (std::size_t i = 0; i < quarter.size(); ++i) ASSERT_NEAR(quarter[i], 0.25f * x[i], 1e-5f);

  // Mixture weights: the input tensor is weighted in place, ((re-im)m, (re+im)m), and subtracted.
  std::vector<float> weights(perBin + 2 * frames, 1.0f);
  // The weights 0.5, 0.75, 1.0 and 1.25 differ by frame, so a weight applied to the wrong frame
  // shows up.
  for (unsigned t = 0; t < frames; ++t) weights[perBin + frames + t] = 0.5f + 0.25f * t;
  for (bool complexdim : {false, true}) {
    auto add = [&](std::vector<float>& in, std::vector<float>& out, const TensorLayout& l) {
      for (unsigned c = 0; c < channels; ++c)
        for (unsigned t = 0; t < frames; ++t)
          for (unsigned k = 0; k <= b; ++k) {
            // Adds to the stem just what the inverse will subtract, so the original signal must
            // come back. With re = 3, im = 1 and m = 0.5 it adds 1 to the real part and 2 to the
            // imaginary part.
            const float re = in[l.re(c, t, k)], im = in[l.im(c, t, k)], m = 0.5f + 0.25f * t;
            out[l.re(c, t, k)] += (re - im) * m;
            out[l.im(c, t, k)] += (re + im) * m;
          }
    };
    auto weighted = run(extraBlock(weights), true, complexdim, add);
    EXPECT_LT(maxAbsDiff(weighted.data(), x.data(), x.size()), 1e-4f) << "complexdim=" << complexdim;
  }

  // Factors varying by bin and channel address B+1 bins per channel with and without Nyquist.
  std::vector<float> varied(perBin + 2 * frames, 1.0f);
  // The factors cycle through 1.0 to 1.75 with a period of 7, which does not divide 257. The
  // second run of bins therefore starts at index 257 with 1.625. Stepping by 256 when Nyquist is
  // absent would read 1.5 there and break the match.
  for (std::size_t i = 0; i < perBin; ++i) varied[i] = 1.0f + float(i % 7) * 0.125f;
  std::fill(varied.begin() + perBin + frames, varied.end(), 0.0f);
  for (bool complexdim : {false, true}) {
    auto with = run(extraBlock(varied), true, complexdim, [&](auto&, std::vector<float>& out, const TensorLayout& l) {
      for (unsigned c = 0; c < r; ++c)
        for (unsigned t = 0; t < frames; ++t) out[l.re(c, t, b)] = 0.0f;
    });
    auto without = run(extraBlock(varied), false, complexdim, none);
    EXPECT_LT(maxAbsDiff(with.data(), without.data(), with.size()), 1e-6f) << "complexdim=" << complexdim;
  }
}

TEST(BlockIstft, CopyStateTakesTheSourceFactors) {
  const unsigned n = 600, frames = 4, numBins = 257, r = 2;
  const std::size_t count = 2 * r * 257 + 2 * frames;
  std::vector<float> e(count, 2.0f);
  auto bytes = extraBlock(e);
  BlockIstft source(n, 2, r, bytes.data(), bytes.size(), frames, numBins, false);
  BlockIstft clone(n, 2, r, nullptr, 0, frames, numBins, false);
  ASSERT_EQ(clone.factorCount(), count);
  // A clone built without an extra block starts from neutral factors, so the values checked below
  // can only come from the copy.
  EXPECT_EQ(clone.factors()[0], 1.0f);
  clone.copyStateFrom(source);
  EXPECT_EQ(0, std::memcmp(clone.factors(), source.factors(), count * sizeof(float)));
  // The per-bin factors are kept as reciprocals: 2 in the block becomes 0.5 here.
  EXPECT_EQ(clone.factors()[0], 0.5f);
  EXPECT_EQ(clone.factors()[count - 1], 2.0f);  // a mixture weight, taken unchanged
}

TEST(Residual, SelectorPicksOneStemOrAll) {
  const unsigned n = 3, c = 2;
  struct Case {
    int selector;
    unsigned reconstructed;
    std::vector<int> subtracted;  // stems taken off the mixture
  };
  // With two channels, R = 8 means four stems and R = 6 three. A selector that names an existing
  // stem subtracts that one alone; -1 or an index past the last stem subtracts them all. So 3
  // selects one stem at R = 8 but all three at R = 6.
  const Case cases[] = {{1, 8, {1}}, {0, 8, {0}}, {-1, 8, {0, 1, 2, 3}}, {3, 6, {0, 1, 2}}, {3, 8, {3}}, {4, 8, {0, 1, 2, 3}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "selector " << k.selector << " R " << k.reconstructed);
    // The extra c channels at the end receive the residual, right after the reconstructed ones.
    std::vector<float> mixture(c * n), stems((k.reconstructed + c) * n);
    for (unsigned i = 0; i < mixture.size(); ++i) mixture[i] = 100.0f + i;
    // Stem s holds 2^s times 1, 2, 3 in each channel, so every choice of stems takes off a
    // different amount. All values are small whole numbers, which float holds exactly, and that
    // permits EXPECT_EQ below.
    for (unsigned i = 0; i < k.reconstructed * n; ++i) stems[i] = float(1u << (i / (c * n))) * (1 + i % n);
    sv::computeResidual(mixture.data(), k.selector, stems.data(), n, c, k.reconstructed);
    for (unsigned ch = 0; ch < c; ++ch)
      for (unsigned i = 0; i < n; ++i) {
        float want = mixture[ch * n + i];
        // For selector 3 with R = 6, channel 1 and i = 2, the mixture is 105 and the stems take
        // off 3 + 6 + 12, so 84 is expected at stems[23], the last element.
        for (int s : k.subtracted) want -= stems[(s * c + ch) * n + i];
        EXPECT_EQ(stems[(k.reconstructed + ch) * n + i], want);
      }
  }
}

TEST(TransformGeometry, RefusesWhatTheTransformsCannotServe) {
  struct Case {
    unsigned chunk, frames, numBins;
    bool ok;
  };
  // A window spans 2B samples and its first weight is zero, so neighbours must overlap by at least
  // one sample. With B = 2048 and hop 4095, frame 1 starts at 2047, which frame 0 still covers,
  // and has weight from 2048 on.
  const Case cases[] = {
      {15360, 16, 2049, true},   {130048, 128, 2049, true}, {1024, 1, 2049, true},
      {2048, 1, 2049, false},    // frame model chunk must be B/2
      {600, 4, 250, false},      // B = 250 is not a multiple of 16
      {256, 4, 257, false},      // chunk not longer than B
      {257, 4, 257, true},       // just longer
      {5000, 2, 2049, false},    // hop 5000: samples 2048 .. 2952 are in no window
      {4096, 2, 2049, false},    // hop 4096: sample 2048 sits on both windows' zeros
      {4095, 2, 2049, true},     // hop 4095: the windows just meet
      {20000, 3, 2049, false},   // hop 10000
      {3000, 4000, 2049, false}, // hop 0: every frame at sample 0
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "N=" << k.chunk << " F=" << k.frames << " bins=" << k.numBins);
    EXPECT_EQ(sv::transformGeometryError(k.chunk, k.frames, k.numBins) == nullptr, k.ok);
    // The inverse must refuse the same geometries as the check itself. One-frame cases belong to
    // the frame pair and are left out, as is the longest chunk.
    if (k.frames > 1 && k.chunk < 50000) {
      BlockIstft istft(k.chunk, 1, 1, nullptr, 0, k.frames, k.numBins, false);
      EXPECT_EQ(istft.ok(), k.ok);
    }
  }
}

}  // namespace
