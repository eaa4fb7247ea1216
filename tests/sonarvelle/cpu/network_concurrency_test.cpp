// The whole network on the pool, for ThreadSanitizer (slow there: every vector access of a
// network run is checked).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cpu/network.h"
#include "layer_file_writer.h"

namespace sv::cpu {
namespace {

// The whole network on 8 threads against 1 (under ThreadSanitizer: every kernel's chunks,
// the units' parts and the buffers shared between chunks, such as the up-sampling's
// activations, without a race).
TEST(CpuNetworkConcurrency, EightThreadsMatchOneThread) {
  tools::cpumodel::NetSpec net;
  net.heads = 1;
  const auto bytes = tools::cpumodel::writeLayerFile(net);
  const unsigned frames = 16;
  const NetworkShapes shapes{{1, 4, frames, 2049}, {1, 4, frames, 2049}};
  std::vector<float> X(4 * frames * 2048);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  for (auto& v : X) v = d(rng);
  std::vector<float> results[2];
  for (unsigned threads : {1u, 8u}) {
    CpuNetwork network;
    ASSERT_EQ(network.load(bytes.data(), static_cast<std::uint32_t>(bytes.size()), shapes, threads), nullptr);
    std::vector<float> out(X.size());
    network.run(X.data(), out.data());
    results[threads == 8] = out;
  }
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), X.size() * 4), 0);
}

}  // namespace
}  // namespace sv::cpu
