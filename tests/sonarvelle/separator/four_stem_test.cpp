// The four-stem development model (stftFrames 128, chunks of 130048 frames) through the real
// library: three stems from the CPU engine's heads, the fourth from the mixture.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dev_model.h"
#include "sonarvelle/SonarvelleSeparator.h"

namespace {

// Runs without kOptionChunk2X, so a call releases nearly the whole chunk and a single one is
// enough here.
TEST(SeparatorEndToEnd, FourStemModelGivesEachHeadsGain) {
  auto model = svtest::readDevModel("4stems128cm17.crypt");
  ASSERT_FALSE(model.empty()) << "development model missing";
  SonarvelleSeparator s(model.data(), unsigned(model.size()), 0, kOptionInterleavedInput | kOptionInterleavedOutput, -1);
  ASSERT_EQ(s.getInitializationError(), nullptr) << s.getInitializationError();
  EXPECT_STREQ(s.getBackendName(), "Sonarvelle CPU");
  ASSERT_EQ(s.getNumberOfStems(), 4);
  EXPECT_STREQ(s.getStemName(3), "other");
  const unsigned n = s.getFramesNeeded();
  // 130048 is 127 hops of 1024 samples, the spacing of 128 frames.
  ASSERT_EQ(n, 130048u);
  auto in = svtest::tones(n);
  void* inputs[1] = {in.data()};
  void** outputs = nullptr;
  const unsigned got = s.process(inputs, n, &outputs);
  // One sixteenth of the chunk, 8128 frames, is held back, which leaves 121920 from the first
  // call.
  ASSERT_EQ(got, n - (n >> 4));
  // The three heads take 0.875 of the input together, so the fourth stem is left with 0.125.
  const float gains[4] = {0.5f, 0.25f, 0.125f, 0.125f};
  std::vector<float> sum(2 * got, 0.0f);
  for (unsigned stem = 0; stem < 4; ++stem) {
    const float* x = static_cast<const float*>(outputs[stem]);
    float err = 0;
    for (std::size_t i = 0; i < 2 * std::size_t{got}; ++i) {
      err = std::max(err, std::fabs(x[i] - gains[stem] * in[i]));
      sum[i] += x[i];
    }
    EXPECT_LT(err, 2e-3f) << "stem " << stem;
  }
  float sumError = 0;
  for (std::size_t i = 0; i < sum.size(); ++i) sumError = std::max(sumError, std::fabs(sum[i] - in[i]));
  // Far tighter than the bound per stem: an error in a head's stem returns with the opposite sign
  // in the fourth, so it cancels in the sum.
  EXPECT_LT(sumError, 1e-5f);
}

}  // namespace
