// Every kernel against the scalar reference over a table of shapes, borders included, with
// sentinels around what a kernel must not write.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "cpu/cpu_tensor.h"
#include "cpu/cpu_features.h"
#include "cpu/kernels.h"
#include "cpu/packing.h"
#include "reference.h"
#include "test_support.h"

namespace sv::cpu {
namespace {

// Bound on the relative L2 error between a kernel's output and the scalar reference, used by the
// tests whose kernels sum many products, where a different order of additions changes the
// rounding. The mask test uses a tighter 1e-6.
constexpr double kTolerance = 1e-5;
// NaN compares unequal even to itself, so checks for surviving sentinels use std::isnan rather
// than ==. Arithmetic on a NaN stays NaN, so a kernel that added to an output it should overwrite
// would leave it visible.
const float kSentinel = std::numeric_limits<float>::quiet_NaN();

// Builds a weight record whose values are flat and row-major, the last dimension running fastest:
// {8, 2, 3, 3} gives rank 4 and 144 values. The same seed and shape are used with both packed and
// reference code, so the two sides see one set of weights.
Record record(std::initializer_list<std::uint32_t> dims, std::uint32_t seed, float scale = 0.3f) {
  Record r;
  r.rank = 0;
  std::size_t n = 1;
  for (auto d : dims) {
    r.dims[r.rank++] = d;
    n *= d;
  }
  r.values.resize(n);
  test::fillUniform(r.values.data(), n, seed, scale);
  return r;
}

// Consumes two seeds, `seed` for the scales and `seed + 1` for the biases, so callers that want
// unrelated data must step by two, as the 10, 12, 14 of the frequency block do.
FoldedNorm norm(unsigned n, std::uint32_t seed) {
  FoldedNorm f;
  f.scale.resize(n);
  f.bias.resize(n);
  test::fillUniform(f.scale.data(), n, seed, 1.f);
  test::fillUniform(f.bias.data(), n, seed + 1, 0.3f);
  for (auto& s : f.scale) s += 1.2f;  // mostly positive, like folded norms
  return f;
}

// Kernels take scale and bias as raw pointers into aligned storage, while the reference reads the
// FoldedNorm itself. This holds its own copy of both arrays and must outlive the kernel calls that
// use its pointers.
struct AlignedNorm {
  AlignedBuffer<float> scale, bias;
  explicit AlignedNorm(const FoldedNorm& f) {
    scale.allocate(f.scale.size());
    bias.allocate(f.bias.size());
    std::memcpy(scale.data(), f.scale.data(), f.scale.size() * 4);
    std::memcpy(bias.data(), f.bias.data(), f.bias.size() * 4);
  }
};

// The values are laid out [f][t][c], so element (f, t, c) sits at (f·T + t)·C + c. The reference
// functions read this form, and the kernels get it through aligned() or toBlocked().
ref::Act act(unsigned F, unsigned T, unsigned C, std::uint32_t seed) {
  ref::Act a(F, T, C);
  test::fillUniform(a.v.data(), a.v.size(), seed);
  return a;
}

// Gives the kernel a private copy, so a kernel that writes to its input cannot alter the vector
// from which the expected result is computed.
AlignedBuffer<float> aligned(const std::vector<float>& v, std::size_t extra = 0) {
  AlignedBuffer<float> b;
  b.allocate(v.size() + extra);
  std::memcpy(b.data(), v.data(), v.size() * 4);
  return b;
}

// The blocked layout of an [f][t][c] activation for groups of W lanes: the group of channels
// from c at c·T·F, then (t·F + f)·W + lane; padding lanes are zero.
std::vector<float> toBlocked(const ref::Act& a, unsigned W) {
  // Rounds up, so a partly filled group still takes W lanes. With C = 24 and W = 16 there are two
  // groups, the second holding channels 16..23 and eight zero lanes. For T = 3 and F = 16, channel
  // 20 at t = 1, f = 2 is lane 4 of group 1: 1·768 + (1·16 + 2)·16 + 4 = 1060.
  const unsigned groups = (a.C + W - 1) / W;
  std::vector<float> b(static_cast<std::size_t>(groups) * W * a.T * a.F, 0.f);
  for (unsigned g = 0; g < groups; ++g)
    for (unsigned t = 0; t < a.T; ++t)
      for (unsigned f = 0; f < a.F; ++f)
        for (unsigned i = 0; i < W && g * W + i < a.C; ++i)
          b[static_cast<std::size_t>(g) * W * a.T * a.F + (static_cast<std::size_t>(t) * a.F + f) * W + i] =
              a.at(f, t, g * W + i);
  return b;
}

struct ConvShape {
  unsigned F, T, Cin, Cout;
};

// Yields 56 shapes. Of the channel counts, 8, 24, 72 and 120 leave the last group half empty at 16
// lanes but fill it at 8, and 72 inputs go with 120 outputs so that a mix-up of the two counts
// shows. T = 1 has no neighbouring frame on either side.
std::vector<ConvShape> convShapes() {
  std::vector<ConvShape> shapes;
  for (unsigned F : {16u, 32u})
    for (unsigned T : {1u, 2u, 3u, 5u, 8u, 9u, 13u})
      for (unsigned C : {8u, 24u, 48u, 72u}) shapes.push_back({F, T, C, C == 72 ? 120u : C});
  return shapes;
}

std::string name(const ConvShape& s) {
  return "F" + std::to_string(s.F) + " T" + std::to_string(s.T) + " Cin" + std::to_string(s.Cin) + " Cout" +
         std::to_string(s.Cout);
}

// Every kernel set the machine supports; a set it lacks is skipped by name.
class CpuKernels : public ::testing::TestWithParam<KernelChoice> {
protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so k() and W() are not
  // reached with a null k_.
  void SetUp() override {
    k_ = selectKernels(GetParam());
    if (!k_) GTEST_SKIP() << "this processor lacks the " << test::setName(GetParam()) << " kernel set";
  }
  const KernelSet& k() const { return *k_; }
  unsigned W() const { return k_->width; }
  AlignedBuffer<float> scratch(unsigned F, unsigned T) const {
    AlignedBuffer<float> b;  // exactly what the engine gives a thread: overruns trip ASan
    b.allocate(threadScratchFloats(F, T, k_->width));
    return b;
  }

private:
  const KernelSet* k_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Sets, CpuKernels, test::kernelSets(), test::setParamName);

// The output rows of a 3x3 convolution in two shares, [0, split) then [split, F): after the first
// share the other rows are untouched; after both, the whole result is the reference's.
TEST_P(CpuKernels, Conv3x3BlockedMatchesReferenceShareByShare) {
  for (const auto& s : convShapes()) {
    SCOPED_TRACE(name(s));
    auto sc = scratch(s.F, s.T);
    const auto x = act(s.F, s.T, s.Cin, 1);
    const auto w = record({s.Cout, s.Cin, 3, 3}, 2);
    CpuTensor packed;
    ASSERT_TRUE(packConv3x3(w, W(), packed));
    // The expected size includes the padding lanes of the last group, as zeros. The kernel
    // therefore has to write those lanes too: a sentinel left there fails the check after the
    // first share.
    const auto want = toBlocked(ref::conv3x3(x, w), W());
    auto xb = aligned(x.v);
    AlignedBuffer<float> h;
    h.allocate(want.size());
    // The fill goes 16 floats past the requested size and so depends on allocate() leaving that
    // much room. The tail is checked at the end for writes beyond the last group.
    std::fill(h.data(), h.data() + want.size() + 16, kSentinel);
    const unsigned split = s.F / 2 - 1;  // an odd row: shares need no alignment
    k().conv3x3Blocked(xb.data(), packed.data(), h.data(), s.F, s.T, s.Cin, s.Cout, 0, s.Cout, 0, split, sc.data());
    // Dividing by W drops the lane and leaves g·T·F + t·F + f, whose remainder by F is the
    // frequency row. With W = 8, F = 16 and split = 7, element 1000 gives 125 % 16 = 13, which
    // belongs to the second share and must still be NaN.
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(std::isnan(h[i]), (i / W()) % s.F >= split) << "element " << i;
    // The other rows group by group: the first group, then the rest.
    const unsigned c1 = std::min(s.Cout, W());
    k().conv3x3Blocked(xb.data(), packed.data(), h.data(), s.F, s.T, s.Cin, s.Cout, 0, c1, split, s.F, sc.data());
    k().conv3x3Blocked(xb.data(), packed.data(), h.data(), s.F, s.T, s.Cin, s.Cout, c1, s.Cout, split, s.F, sc.data());
    EXPECT_LT(test::relL2(h.data(), want.data(), want.size()), kTolerance);
    for (std::size_t i = want.size(); i < want.size() + 16; ++i) ASSERT_TRUE(std::isnan(h[i]));
    EXPECT_TRUE(std::equal(x.v.begin(), x.v.end(), xb.data()));  // input untouched
  }
}

TEST_P(CpuKernels, Conv3x3AccumulateAddsToTheShortcutWithAChannelStride) {
  for (const auto& s : convShapes()) {
    SCOPED_TRACE(name(s));
    auto sc = scratch(s.F, s.T);
    // The output has 8 more channels than the convolution writes: they must stay as they are.
    const unsigned stride = s.Cout + 8;
    const auto g = act(s.F, s.T, s.Cin, 3);
    const auto w = record({s.Cout, s.Cin, 3, 3}, 4);
    CpuTensor packed;
    ASSERT_TRUE(packConv3x3(w, W(), packed));
    // The starting values are random rather than zero, so a kernel that overwrites instead of
    // adding gives a wrong sum.
    const auto base = act(s.F, s.T, stride, 5);
    const auto conv = ref::conv3x3(g, w);
    auto want = base;
    for (unsigned f = 0; f < s.F; ++f)
      for (unsigned t = 0; t < s.T; ++t)
        for (unsigned c = 0; c < s.Cout; ++c) want.at(f, t, c) += conv.at(f, t, c);
    auto gb = aligned(g.v);
    auto out = aligned(base.v);
    // The shares must cover each row exactly once, because the kernel adds: a repeated row would
    // receive the convolution twice. For F = 16 they are [0, 1), [1, 14) and [14, 16), which puts
    // both border rows in short shares.
    for (auto [f0, f1] : {std::pair{0u, 1u}, std::pair{1u, s.F - 2}, std::pair{s.F - 2, s.F}})
      k().conv3x3Accumulate(gb.data(), packed.data(), out.data(), s.F, s.T, s.Cin, s.Cout, 0, s.Cout, f0, f1, stride,
                            sc.data());
    EXPECT_LT(test::relL2(out.data(), want.v.data(), want.v.size()), kTolerance);
    // Exact equality on the eight extra channels, since the relative error over the whole tensor
    // would let a tiny change to them pass.
    for (unsigned f = 0; f < s.F; ++f)
      for (unsigned t = 0; t < s.T; ++t)
        for (unsigned c = s.Cout; c < stride; ++c) ASSERT_EQ(out[(f * s.T + t) * stride + c], base.at(f, t, c));
  }
}

TEST_P(CpuKernels, ShortcutThenNormOverwritesTheInput) {
  for (const auto& s : convShapes()) {
    SCOPED_TRACE(name(s));
    const auto x = act(s.F, s.T, s.Cin, 6);
    const auto sc = record({s.Cout, s.Cin}, 7);
    const auto n1 = norm(s.Cin, 8);
    CpuTensor packed;
    ASSERT_TRUE(packPanels(sc, W(), packed, true));
    AlignedNorm an(n1);
    auto in = aligned(x.v);
    AlignedBuffer<float> out;
    const std::size_t outSize = static_cast<std::size_t>(s.F) * s.T * s.Cout;
    out.allocate(outSize);
    std::fill(out.data(), out.data() + outSize + 16, kSentinel);
    // The shortcut must read a row before the norm and ReLU replace it in `in`. Rows are split at
    // 8 and each is processed once; a second pass over a row would project values that were
    // already normalised.
    k().shortcutAndNorm(in.data(), out.data(), s.F, s.T, s.Cin, s.Cout, packed.data(), an.scale.data(), an.bias.data(),
                        0, 8);
    k().shortcutAndNorm(in.data(), out.data(), s.F, s.T, s.Cin, s.Cout, packed.data(), an.scale.data(), an.bias.data(),
                        8, s.F);
    // Both expectations come from the untouched x, because `in` holds normalised values by now.
    const auto wantOut = ref::shortcut(x, sc);
    const auto wantIn = ref::normRelu(x, n1);
    EXPECT_LT(test::relL2(out.data(), wantOut.v.data(), wantOut.v.size()), kTolerance);
    EXPECT_LT(test::relL2(in.data(), wantIn.v.data(), wantIn.v.size()), kTolerance);
    for (std::size_t i = outSize; i < outSize + 16; ++i) ASSERT_TRUE(std::isnan(out[i]));
  }
}

TEST_P(CpuKernels, FrequencyBlockMatchesReference) {
  for (unsigned F : {16u, 32u, 64u})
    for (unsigned T : {1u, 3u, 6u})
      for (unsigned C : {8u, 24u, 48u, 72u}) {
        SCOPED_TRACE("F" + std::to_string(F) + " T" + std::to_string(T) + " C" + std::to_string(C));
        auto sc = scratch(F, T);
        UnitRecord u;
        u.norm2 = norm(C, 10);
        u.norm3 = norm(C, 12);
        u.norm4 = norm(C, 14);
        // The pair squeezes the frequency axis to a quarter and expands it again: for F = 64 the
        // matrices are 16x64 and 64x16.
        u.freqDown = record({F / 4, F}, 16);
        u.freqUp = record({F, F / 4}, 17);
        const auto h = act(F, T, C, 18);
        const auto want = ref::frequencyMix(h, u);
        CpuTensor down, up;
        // The panel heights 4 and 8 are fixed and do not follow W(). The F values used here make F
        // / 4 a multiple of 4 and F a multiple of 8, so the panels come out full.
        ASSERT_TRUE(packPanels(u.freqDown, 4, down));
        ASSERT_TRUE(packPanels(u.freqUp, 8, up));
        AlignedNorm n2(u.norm2), n3(u.norm3), n4(u.norm4);
        // The input is in the blocked layout, but the result in g is compared as [f][t][c], so the
        // kernel also has to undo the blocking.
        auto hb = aligned(toBlocked(h, W()));
        // g goes into a buffer with room for twice the channels: a unit's input storage.
        AlignedBuffer<float> g;
        // No sentinel is written here: the check of the upper half for 0 relies on allocate()
        // returning zeroed memory.
        g.allocate(want.v.size() * 2);
        // Work is shared by (channel group, frame) pairs, not by rows. C = 24, W = 16, T = 3 gives
        // 6 items and a split at 3; a single item gives a split at 1 and an empty second share.
        const unsigned items = (C + W() - 1) / W() * T, split = items / 3 + 1;
        for (auto [i0, i1] : {std::pair{0u, split}, std::pair{split, items}})
          k().frequencyBlock(hb.data(), C, F, T, g.data(), n2.scale.data(), n2.bias.data(), n3.scale.data(),
                             n3.bias.data(), n4.scale.data(), n4.bias.data(), sc.data(), down.data(), up.data(), i0,
                             i1);
        EXPECT_LT(test::relL2(g.data(), want.v.data(), want.v.size()), kTolerance);
        for (std::size_t i = want.v.size(); i < want.v.size() * 2; ++i) ASSERT_EQ(g[i], 0.f);
      }
}

TEST_P(CpuKernels, DownsampleMatchesReference) {
  for (unsigned F : {4u, 16u})
    for (unsigned T : {2u, 3u, 6u})
      for (auto [cin, cout] : {std::pair{8u, 24u}, std::pair{48u, 72u}, std::pair{120u, 144u}}) {
        SCOPED_TRACE("F" + std::to_string(F) + " T" + std::to_string(T) + " Cin" + std::to_string(cin));
        const auto x = act(F, T, cin, 20);
        const auto n = norm(cin, 21);
        const auto w = record({cout, cin, 2, 2}, 22);
        CpuTensor packed;
        ASSERT_TRUE(packDown2x2(w, packed));
        AlignedNorm an(n);
        auto xb = aligned(x.v);
        const auto want = ref::downsample(x, n, w);
        AlignedBuffer<float> y;
        // The size comes from the reference result, so what happens to the last frame of an odd T
        // is settled by ref::downsample.
        y.allocate(want.v.size());
        auto gather = scratch(F, T);
        std::fill(y.data(), y.data() + want.v.size() + 16, kSentinel);
        // Shares count output rows, of which there are F / 2. At F = 4 the second share is the
        // empty [2, 2).
        for (auto [f0, f1] : {std::pair{0u, 2u}, std::pair{2u, F / 2}})
          k().downsample2x2(xb.data(), F, T, cin, cout, packed.data(), an.scale.data(), an.bias.data(), y.data(),
                            gather.data(), f0, f1);
        EXPECT_LT(test::relL2(y.data(), want.v.data(), want.v.size()), kTolerance);
        for (std::size_t i = want.v.size(); i < want.v.size() + 16; ++i) ASSERT_TRUE(std::isnan(y[i]));
      }
}

TEST_P(CpuKernels, UpsampleMatchesReferenceAndAppendsTheSkip) {
  for (unsigned F : {2u, 8u})
    for (unsigned T : {1u, 3u, 7u})
      for (auto [cin, cout] : {std::pair{24u, 24u}, std::pair{72u, 48u}, std::pair{144u, 120u}}) {
        SCOPED_TRACE("F" + std::to_string(F) + " T" + std::to_string(T) + " Cin" + std::to_string(cin));
        const auto x = act(F, T, cin, 30);
        const auto skip = act(2 * F, 2 * T, cout, 31);
        const auto n = norm(cin, 32);
        // The input channels come first here, the reverse of the downsampling record, whose order
        // is {cout, cin, 2, 2}.
        const auto w = record({cin, cout, 2, 2}, 33);
        CpuTensor packed;
        ASSERT_TRUE(packUp2x2(w, W(), packed));
        AlignedNorm an(n);
        auto xb = aligned(x.v);
        auto sb = aligned(skip.v);
        const auto want = ref::upsample(x, n, w, skip);
        // From here to the end of the iteration `act` is this work buffer and hides the helper
        // function of that name, so x and skip have to be built above.
        AlignedBuffer<float> y, act;
        y.allocate(want.v.size());
        act.allocate(x.v.size());
        std::fill(y.data(), y.data() + want.v.size() + 16, kSentinel);
        // Shares count the F input rows, although the output has the skip's 2F rows.
        for (auto [f0, f1] : {std::pair{0u, 1u}, std::pair{1u, F}})
          k().upsample2x2(xb.data(), F, T, cin, cout, packed.data(), an.scale.data(), an.bias.data(), sb.data(),
                          y.data(), act.data(), f0, f1);
        EXPECT_LT(test::relL2(y.data(), want.v.data(), want.v.size()), kTolerance);
        for (std::size_t i = want.v.size(); i < want.v.size() + 16; ++i) ASSERT_TRUE(std::isnan(y[i]));
      }
}

TEST_P(CpuKernels, SpectrumAndMaskProjectionsMatchReference) {
  for (unsigned frames : {1u, 3u}) {
    SCOPED_TRACE(frames);
    // Equals 512 · frames · 16 floats, so each of the 512 rows takes 16 values per frame; that is
    // where the 16 in the {48, 16} and {16, 48} projections comes from.
    const std::size_t stem = 4ull * frames * 2048;
    auto X = test::alignedUniform(stem, 40);
    const auto win = record({48, 16}, 41);
    CpuTensor pin;
    ASSERT_TRUE(packPanels48(win, pin));
    AlignedBuffer<float> level0;
    level0.allocate(512ull * frames * 48);
    for (auto [f0, f1] : {std::pair{0u, 100u}, std::pair{100u, 512u}})
      k().projectSpectrum(X.data(), level0.data(), pin.data(), frames, f0, f1);
    const auto wantLevel = ref::projectSpectrum(X.data(), frames, win);
    EXPECT_LT(test::relL2(level0.data(), wantLevel.v.data(), wantLevel.v.size()), kTolerance);

    const auto y = act(512, frames, 48, 42);
    auto yb = aligned(y.v);
    const auto wout = record({16, 48}, 43);
    CpuTensor pout;
    // Only 16 rows, so the packer produces one short panel instead of a full one of 48.
    ASSERT_TRUE(packPanels48(wout, pout));
    AlignedBuffer<float> mask;
    mask.allocate(stem);
    for (auto [f0, f1] : {std::pair{0u, 8u}, std::pair{8u, 512u}})
      k().projectMask(yb.data(), pout.data(), mask.data(), frames, f0, f1);
    std::vector<float> wantMask(stem);
    ref::projectMask(y, wout, wantMask.data());
    EXPECT_LT(test::relL2(mask.data(), wantMask.data(), stem), kTolerance);
  }
}

TEST_P(CpuKernels, ApplyMasksWritesOneOrThreeStems) {
  const unsigned frames = 2;
  const std::size_t stem = 4ull * frames * 2048, plane = stem / 4;
  auto X = test::alignedUniform(stem, 50);
  AlignedBuffer<float> m[3];
  // Each mask has its own seed, so applying the wrong mask to a stem changes the result.
  for (unsigned i = 0; i < 3; ++i) m[i] = test::alignedUniform(stem, 51 + i);
  const float* masks[3] = {m[0].data(), m[1].data(), m[2].data()};
  for (unsigned count : {1u, 3u}) {
    AlignedBuffer<float> out;
    out.allocate(3 * stem);
    std::fill(out.data(), out.data() + 3 * stem + 16, kSentinel);
    // The range counts positions within one plane, a quarter of a stem: 4096 for two frames.
    // Together the two calls must still fill all four planes of each requested stem.
    k().applyMasks(X.data(), masks, count, frames, out.data(), 0, 32);
    k().applyMasks(X.data(), masks, count, frames, out.data(), 32, plane);
    std::vector<float> want(stem);
    for (unsigned i = 0; i < count; ++i) {
      ref::applyMask(X.data(), masks[i], frames, want.data());
      EXPECT_LT(test::relL2(out.data() + i * stem, want.data(), stem), 1e-6);
    }
    // With one mask the output from element 16384 on, the room for stems two and three, must keep
    // its sentinels; with three masks only the 16 floats of tail remain to check.
    for (std::size_t i = count * stem; i < 3 * stem + 16; ++i) ASSERT_TRUE(std::isnan(out[i]));
  }
}

TEST(CpuPacking, LaysOutPanelsAndTaps) {
  // A [O=8][I=2][3][3] conv: packed[ci][k][o] = w[o][ci][k].
  Record w = record({8, 2, 3, 3}, 60);
  CpuTensor p;
  ASSERT_TRUE(packConv3x3(w, 8, p));
  // Input 1, tap 5, output 3: packed element (9 + 5)·8 + 3 = 115 must equal source element (3·2 +
  // 1)·9 + 5 = 68.
  EXPECT_EQ(p.data()[(1 * 9 + 5) * 8 + 3], w.values[(3 * 2 + 1) * 9 + 5]);
  // 16-lane groups of a [24][2][3][3] conv: group 1 holds outputs 16..23, then 8 zero lanes.
  Record w24 = record({24, 2, 3, 3}, 64);
  ASSERT_TRUE(packConv3x3(w24, 16, p));
  // Group 1 starts after 16·2·9 = 288 floats, and its lane 3 is output 16 + 3 = 19.
  EXPECT_EQ(p.data()[16 * 2 * 9 + (1 * 9 + 5) * 16 + 3], w24.values[(19 * 2 + 1) * 9 + 5]);
  // Lane 8 of group 1 would be output 24, which the record does not have, so it must be zero.
  EXPECT_EQ(p.data()[16 * 2 * 9 + (1 * 9 + 5) * 16 + 8], 0.f);
  // 48-row panels of a [50][2] matrix: a panel of 48 rows, then one of 2, each column by column.
  Record m = record({50, 2}, 61);
  ASSERT_TRUE(packPanels48(m, p));
  EXPECT_EQ(p.data()[1 * 48 + 47], m.values[47 * 2 + 1]);
  // The second panel starts at 48·2 = 96 and is stored tightly, with a column step of its own 2
  // rows rather than 48. Row 48, column 1 is therefore at 96 + 2 = 98.
  EXPECT_EQ(p.data()[96 + 1 * 2 + 0], m.values[48 * 2 + 1]);
  // Down: block 0, section 1 = (a 1, b 0); up: section 1 = (a 0, b 1).
  Record d = record({24, 2, 2, 2}, 62);
  ASSERT_TRUE(packDown2x2(d, p));
  // A section holds 24 outputs for each of the 2 inputs, 48 floats. Section 1, input 1, output 5
  // is at 48 + 24 + 5 = 77 and comes from source element 46.
  EXPECT_EQ(p.data()[1 * 48 + 1 * 24 + 5], d.values[((5 * 2 + 1) * 2 + 1) * 2 + 0]);
  Record u = record({2, 24, 2, 2}, 63);
  ASSERT_TRUE(packUp2x2(u, 24, p));
  // The same packed position, 77, but the source index starts with the input channel: ((1·24 +
  // 5)·2 + 0)·2 + 1 = 117.
  EXPECT_EQ(p.data()[1 * 48 + 1 * 24 + 5], u.values[((1 * 24 + 5) * 2 + 0) * 2 + 1]);
}

}  // namespace
}  // namespace sv::cpu
