// Two clones of one loaded model streaming on two threads through the real CPU engine (run
// under ThreadSanitizer): the shared model mutex serialises their runs.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "dev_model.h"
#include "sonarvelle/SonarvelleSeparator.h"

namespace {

TEST(SeparatorConcurrency, TwoClonesOnTwoThreads) {
  auto model = svtest::readDevModel("vocals16cm17.crypt");
  ASSERT_FALSE(model.empty());
  const unsigned options = kOptionInterleavedInput | kOptionInterleavedOutput | kOptionChunk2X;
  SonarvelleSeparator source(model.data(), unsigned(model.size()), 0, options, -1);
  ASSERT_EQ(source.getInitializationError(), nullptr);
  SonarvelleSeparator a(&source, 0xFFFFFFFFu, 0, options, -1), b(&source, 0xFFFFFFFFu, 0, options, -1);
  ASSERT_EQ(a.getInitializationError(), nullptr);
  ASSERT_EQ(b.getInitializationError(), nullptr);

  float errors[2] = {1, 1};
  SonarvelleSeparator* clones[2] = {&a, &b};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      SonarvelleSeparator& s = *clones[t];
      auto in = svtest::tones(15360, 1000.0f * t);  // one chunk each: the engine is slow under TSan
      std::size_t p = 0, q = 0;  // input frames given, output frames received
      float err = 0;
      while (p < 15360) {
        const unsigned n = s.getFramesNeeded();
        void* inputs[1] = {in.data() + 2 * p};
        void** outputs;
        const unsigned got = s.process(inputs, n, &outputs);
        if (got == 0xFFFFFFFFu) return;
        const float* v = static_cast<const float*>(outputs[0]);
        for (std::size_t i = 0; i < 2 * std::size_t{got}; ++i) err = std::max(err, std::fabs(v[i] - 0.5f * in[2 * q + i]));
        p += n;
        q += got;
      }
      errors[t] = err;
    });
  for (auto& th : threads) th.join();
  EXPECT_LT(errors[0], 2e-3f);
  EXPECT_LT(errors[1], 2e-3f);
}

}  // namespace
