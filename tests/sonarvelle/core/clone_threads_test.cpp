// Clones of one model streaming on two threads: their runs are serialised by the shared model
// mutex and each gets its own input back (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>

#include "fake_backends.h"
#include "sonarvelle/SonarvelleSeparator.h"
#include "stream.h"

namespace {

using namespace svtest;

TEST(SeparatorCoreConcurrency, TwoClonesStreamOnTwoThreads) {
  auto source = makeCore(ModelSpec{}, {1.0f}, kOptionChunk8X);
  ASSERT_TRUE(source.core) << source.error;
  const char* error = nullptr;
  std::unique_ptr<sv::SeparatorCore> clones[2];
  for (auto& c : clones) {
    c = sv::SeparatorCore::clone(*source.core, 0, kOptionChunk8X, &error);
    ASSERT_TRUE(c) << error;
  }
  source.core.reset();  // the clones keep the model alive
  Signal in[2] = {randomSignal(2, 1024 + 40 * 128, 1), randomSignal(2, 1024 + 40 * 128, 2)};
  float errors[2] = {1, 1};
  std::thread threads[2];
  for (int t = 0; t < 2; ++t)
    threads[t] = std::thread([&, t] {
      Collected out = stream(*clones[t], in[t], needed);
      errors[t] = out.failed ? 1.0f : std::max(maxError(out.stem[0][0], in[t].ch[0]), maxError(out.stem[0][1], in[t].ch[1]));
    });
  for (auto& th : threads) th.join();
  EXPECT_LT(errors[0], 1e-5f);
  EXPECT_LT(errors[1], 1e-5f);
  EXPECT_EQ(source.backend->concurrentEntries.load(), 0);
  EXPECT_GE(source.backend->runs.load(), 80);
}

}  // namespace
