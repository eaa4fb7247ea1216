// The karaoke development model through the real library: construction picks the CPU engine,
// the vocals come out as 0.5 x the input and the residual as the rest, with the application's
// option word (interleaved float in and out, residual against stem 0).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "dev_model.h"
#include "sonarvelle/SonarvelleSeparator.h"

namespace {

constexpr unsigned kKaraoke = kOptionInterleavedInput | kOptionInterleavedOutput | kOptionResidual |
                              kOptionResidualOfStem0;

TEST(SeparatorEndToEnd, KaraokeModelSeparatesByItsConstantMask) {
  auto model = svtest::readDevModel("vocals16cm17.crypt");
  ASSERT_FALSE(model.empty()) << "development model missing";
  SonarvelleSeparator s(model.data(), unsigned(model.size()), 44100, kKaraoke | kOptionChunk2X, -1);
  model.clear();  // the bytes are only read during construction
  ASSERT_EQ(s.getInitializationError(), nullptr) << s.getInitializationError();
  EXPECT_STREQ(s.getBackendName(), "Sonarvelle CPU");
  EXPECT_EQ(s.getNumberOfChannels(), 2u);
  EXPECT_EQ(s.getOutputSamplerate(), 44100u);
  EXPECT_EQ(s.getNumberOfStems(), 2);
  EXPECT_STREQ(s.getStemName(0), "vocals");
  EXPECT_STREQ(s.getStemName(1), "residual");
  EXPECT_EQ(s.getStemName(2), nullptr);
  EXPECT_EQ(s.getFramesNeeded(), 15360u);

  const std::size_t total = 15360 + 3 * 7680;
  auto in = svtest::tones(total);
  std::vector<float> vocals, residual;
  std::size_t p = 0;
  while (p < total) {
    const unsigned n = s.getFramesNeeded();
    ASSERT_LE(p + n, total);
    void* inputs[1] = {in.data() + 2 * p};
    void** outputs = nullptr;
    const unsigned got = s.process(inputs, n, &outputs);
    ASSERT_EQ(got, 7680u);  // one chunk per call, released one hop at a time
    const float* v = static_cast<const float*>(outputs[0]);
    const float* r = static_cast<const float*>(outputs[1]);
    vocals.insert(vocals.end(), v, v + 2 * got);
    residual.insert(residual.end(), r, r + 2 * got);
    p += n;
  }
  void** outputs = nullptr;
  const unsigned flushed = s.process(nullptr, 0, &outputs);
  ASSERT_EQ(flushed, 7680u);  // the held-back overlap
  vocals.insert(vocals.end(), static_cast<const float*>(outputs[0]), static_cast<const float*>(outputs[0]) + 2 * flushed);
  residual.insert(residual.end(), static_cast<const float*>(outputs[1]),
                  static_cast<const float*>(outputs[1]) + 2 * flushed);

  ASSERT_EQ(vocals.size(), in.size());
  float maskError = 0, sumError = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    maskError = std::max({maskError, std::fabs(vocals[i] - 0.5f * in[i]), std::fabs(residual[i] - 0.5f * in[i])});
    sumError = std::max(sumError, std::fabs(vocals[i] + residual[i] - in[i]));
  }
  EXPECT_LT(maskError, 2e-3f);
  EXPECT_LT(sumError, 1e-5f);  // the residual is the mixture minus the vocals
}

TEST(SeparatorEndToEnd, PlanarInputWithOneChannelPointerAndClones) {
  auto model = svtest::readDevModel("vocals16cm17.crypt");
  ASSERT_FALSE(model.empty());
  auto source = std::make_unique<SonarvelleSeparator>(model.data(), unsigned(model.size()), 0, kOptionResidual, -1);
  ASSERT_EQ(source->getInitializationError(), nullptr);
  SonarvelleSeparator clone(source.get(), 0xFFFFFFFFu, 44100, kOptionResidual | kOptionInt16Output, -1);
  ASSERT_EQ(clone.getInitializationError(), nullptr);
  EXPECT_STREQ(clone.getBackendName(), "Sonarvelle CPU");
  EXPECT_STREQ(clone.getStemName(1), "residual");

  auto stereo = svtest::tones(15360);
  std::vector<float> mono(15360);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = stereo[2 * i];
  void* inputs[2] = {mono.data(), nullptr};
  void** outputs = nullptr;
  ASSERT_EQ(source->process(inputs, 15360, &outputs), 15360u - 960);
  EXPECT_EQ(inputs[1], mono.data());
  const float* left = static_cast<const float*>(outputs[0]);
  const float* right = static_cast<const float*>(outputs[1]);
  for (unsigned i = 0; i < 14400; i += 37) {
    EXPECT_NEAR(left[i], 0.5f * mono[i], 2e-3f);
    EXPECT_EQ(left[i], right[i]);
  }

  // The clone streams on its own (int16 out) and keeps working once its source is gone.
  source.reset();
  inputs[1] = nullptr;
  ASSERT_EQ(clone.process(inputs, 15360, &outputs), 15360u - 960);
  const auto* vocals = static_cast<const std::int16_t*>(outputs[0]);
  for (unsigned i = 100; i < 14400; i += 37)
    EXPECT_NEAR(vocals[i], 0.5f * mono[i] * 32767.0f, 80.0f);
}

}  // namespace
