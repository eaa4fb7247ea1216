// The whole network: against the scalar reference, exact stems of a constant-mask model, the
// same bits whatever the thread count, two engines of different frame counts side by side.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cstring>
#include <memory>

#include "cpu/cpu_backend.h"
#include "cpu/network.h"
#include "thread_count.h"
#include "cpu/layer_file.h"
#include "test_support.h"

namespace sv::cpu {
namespace {

using test::Bytes;

using test::load;
using test::stemFloats;

// Frames 16 reaches T = 1 at the bottleneck and T = 2 one level up; frames 32 (1 head) runs
// in the slow suite.
TEST(CpuNetwork, MatchesTheScalarReference) { test::expectMatchesReference(3, 16); }

TEST(CpuNetwork, ConstantMaskModelGivesExactStems) {
  tools::cpumodel::NetSpec net;
  net.heads = 3;
  net.constantMasks = {0.5f, 0.3f, 0.2f};
  const Bytes bytes = tools::cpumodel::writeLayerFile(net);
  const unsigned frames = 16;
  auto backend = load(bytes, frames, 4, 3);
  auto X = test::spectrum(frames, 5);
  AlignedBuffer<float> out;
  out.allocate(3 * stemFloats(frames));
  ASSERT_EQ(backend->run(X.data(), out.data(), nullptr, nullptr), nullptr);
  for (unsigned s = 0; s < 3; ++s)
    for (std::size_t i = 0; i < stemFloats(frames); ++i)
      ASSERT_EQ(out[s * stemFloats(frames) + i], net.constantMasks[s] * X[i]) << "stem " << s << " at " << i;
}

TEST(CpuNetwork, SameBitsForEveryThreadCount) {
  const Bytes& bytes = test::minimalModel(3);
  const unsigned frames = 16;
  auto X = test::spectrum(frames, 9);
  std::vector<float> first;
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    auto backend = load(bytes, frames, 4, threads);
    AlignedBuffer<float> out;
    out.allocate(3 * stemFloats(frames));
    backend->run(X.data(), out.data(), nullptr, nullptr);
    if (first.empty()) first.assign(out.data(), out.data() + out.size());
    else EXPECT_EQ(std::memcmp(first.data(), out.data(), first.size() * 4), 0);
  }
}

TEST(CpuNetwork, EnginesOfDifferentFramesRunInterleaved) {
  const Bytes& bytes = test::minimalModel(1);
  auto a = load(bytes, 16, 1, 2);
  auto b = load(bytes, 32, 2, 2);
  auto xa = test::spectrum(16, 1), xb = test::spectrum(32, 2);
  AlignedBuffer<float> a1, a2, b1, b2;
  a1.allocate(stemFloats(16));
  a2.allocate(stemFloats(16));
  b1.allocate(stemFloats(32));
  b2.allocate(stemFloats(32));
  a->run(xa.data(), a1.data(), nullptr, nullptr);
  b->run(xb.data(), b1.data(), nullptr, nullptr);
  a->run(xa.data(), a2.data(), nullptr, nullptr);
  b->run(xb.data(), b2.data(), nullptr, nullptr);
  EXPECT_EQ(std::memcmp(a1.data(), a2.data(), a1.size() * 4), 0);
  EXPECT_EQ(std::memcmp(b1.data(), b2.data(), b1.size() * 4), 0);
  // Frames 32 is not frames 16 twice: the halves differ from the 16-frame result's shape.
  EXPECT_EQ(a->network()->frames(), 16u);
  EXPECT_EQ(b->network()->frames(), 32u);
}

TEST(CpuNetwork, NullOutputIsComputedButNotDelivered) {
  const Bytes& bytes = test::minimalModel(1);
  auto backend = load(bytes, 16, 1, 2);
  auto X = test::spectrum(16, 3);
  float memIn[4] = {1, 2, 3, 4}, memOut[4] = {5, 6, 7, 8};
  EXPECT_EQ(backend->run(X.data(), nullptr, memIn, memOut), nullptr);
  EXPECT_EQ(memOut[0], 5.f);
  EXPECT_EQ(memIn[3], 4.f);
}

TEST(CpuNetwork, DenormalInputIsFlushedAndTheCallersModeKept) {
  const Bytes& bytes = test::minimalModel(1);
  auto backend = load(bytes, 16, 1, 2);
  AlignedBuffer<float> X, out;
  X.allocate(stemFloats(16));
  out.allocate(stemFloats(16));
  for (std::size_t i = 0; i < X.size(); ++i) X[i] = (i % 2 ? 1e-40f : -3e-41f);
  const unsigned before = _mm_getcsr();
  backend->run(X.data(), out.data(), nullptr, nullptr);
  EXPECT_EQ(_mm_getcsr(), before);
  // With denormals read as zero the whole network sees silence and the stems are exact zeros.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.f) << i;
}

using test::threadCount;

TEST(CpuNetwork, DestroyingABackendJoinsEveryWorker) {
  const Bytes& bytes = test::minimalModel(1);
  load(bytes, 16, 1, 2);  // a sanitizer may start its own thread with the first thread created
  const unsigned baseline = threadCount();
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto backend = load(bytes, 16, 1, 8);
    // 8 + 2 encoder and bottleneck units and 4 head units, 7 workers each.
    EXPECT_EQ(threadCount(), baseline + 14 * 7);
    if (cycle == 1) backend->run(test::spectrum(16, 1).data(), nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(threadCount(), baseline);
}

}  // namespace
}  // namespace sv::cpu
