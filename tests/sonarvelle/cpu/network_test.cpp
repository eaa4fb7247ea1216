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

// Per kernel set this processor has; a set it lacks is skipped by name.
class CpuNetworkSets : public ::testing::TestWithParam<KernelChoice> {};
INSTANTIATE_TEST_SUITE_P(Sets, CpuNetworkSets, test::kernelSets(), test::setParamName);

// Frames 16 reaches T = 1 at the bottleneck and T = 2 one level up; frames 32 (1 head) runs
// in the slow suite.
TEST_P(CpuNetworkSets, MatchesTheScalarReference) { test::expectMatchesReference(3, 16, GetParam()); }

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

// Every output element is summed by one thread in a fixed order, however the rows and items
// are shared: the bits do not depend on the thread count. Frames 32 gives levels of 32 down to
// 2 time steps, so shares of 1 to 64 rows and partial groups of time steps all occur.
TEST_P(CpuNetworkSets, SameBitsForEveryThreadCount) {
  const KernelSet* kernels = selectKernels(GetParam());
  if (!kernels) GTEST_SKIP() << "this processor lacks the " << test::setName(GetParam()) << " kernel set";
  const Bytes& bytes = test::minimalModel(3);
  const unsigned frames = 32;
  auto X = test::spectrum(frames, 9);
  std::vector<float> first;
  for (unsigned threads : {1u, 2u, 3u, 5u, 8u}) {
    SCOPED_TRACE(threads);
    auto network = test::loadNetwork(bytes, frames, 4, threads, kernels);
    ASSERT_EQ(network->threads(), threads);
    AlignedBuffer<float> out;
    out.allocate(3 * stemFloats(frames));
    network->run(X.data(), out.data());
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

// One pool per network: 8 threads are the caller and 7 workers, whatever the unit count, and
// destroying the backend joins every one of them, asleep or just used.
TEST(CpuNetwork, DestroyingABackendJoinsEveryWorker) {
  const Bytes& bytes = test::minimalModel(1);
  load(bytes, 16, 1, 2);  // a sanitizer may start its own thread with the first thread created
  const unsigned baseline = threadCount();
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto backend = load(bytes, 16, 1, 8);
    EXPECT_EQ(threadCount(), baseline + 7);
    if (cycle == 1) backend->run(test::spectrum(16, 1).data(), nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(threadCount(), baseline);
}

// The thread count follows the affinity mask (at most 8 threads compute).
TEST(CpuNetwork, ThreadsFollowTheAffinityMask) {
  const Bytes& bytes = test::minimalModel(1);
  CpuBackend backend(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false, test::inShape(16),
                     test::outShape(1, 16), false);
  ASSERT_EQ(backend.error, nullptr);
  EXPECT_EQ(backend.network()->threads(), std::min(logicalProcessors(), 8u));
}

}  // namespace
}  // namespace sv::cpu
