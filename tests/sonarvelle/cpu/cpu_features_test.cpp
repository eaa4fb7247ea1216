// The processor check in front of the CPU engine: without AVX2 and FMA the engine refuses to
// load with its own text (instead of dying of SIGILL in its kernels), and a separator whose
// other backend cannot load either fails to construct.
#include <gtest/gtest.h>

#include "cpu/cpu_backend.h"
#include "cpu/cpu_features.h"
#include "dev_model.h"
#include "sonarvelle/SonarvelleSeparator.h"
#include "test_support.h"

namespace sv::cpu {
namespace {

// Simulates a processor for the scope of a test.
class FeatureOverride {
public:
  explicit FeatureOverride(CpuFeatures f) : features_(f) { overrideCpuFeatures(&features_); }
  ~FeatureOverride() { overrideCpuFeatures(nullptr); }

private:
  CpuFeatures features_;
};

TEST(CpuFeatureCheck, EngineWithoutAvx2FmaDoesNotLoad) {
  const test::Bytes& model = test::minimalModel(1);
  const CpuFeatures cases[] = {{false, false}, {false, true}};  // AVX-512 alone does not do
  for (const auto& f : cases) {
    FeatureOverride older(f);
    CpuBackend backend(model.data(), static_cast<std::uint32_t>(model.size()), false, test::inShape(16),
                       test::outShape(1, 16), false);
    EXPECT_STREQ(backend.error, "processor lacks AVX2 and FMA");
    EXPECT_STREQ(backend.name, "");
    EXPECT_EQ(backend.network(), nullptr);
  }
  // The real processor of this machine (the engine's tests need AVX2 anyway).
  CpuBackend backend(model.data(), static_cast<std::uint32_t>(model.size()), false, test::inShape(16),
                     test::outShape(1, 16), false);
  EXPECT_EQ(backend.error, nullptr);
}

TEST(CpuFeatureCheck, SeparatorFailsWhenNeitherBackendLoads) {
  auto model = svtest::readDevModel("vocals16cm17.crypt");
  ASSERT_FALSE(model.empty()) << "development model missing";
  {
    FeatureOverride older({false, false});
    SonarvelleSeparator s(model.data(), unsigned(model.size()), 0, 0, -1);
    // The CoreML backend's error is the one reported when neither loads.
    ASSERT_NE(s.getInitializationError(), nullptr);
    EXPECT_STREQ(s.getInitializationError(), "model asset creation failed");
    EXPECT_STREQ(s.getBackendName(), "");
  }
  SonarvelleSeparator s(model.data(), unsigned(model.size()), 0, 0, -1);
  EXPECT_EQ(s.getInitializationError(), nullptr);
  EXPECT_STREQ(s.getBackendName(), "Sonarvelle CPU");
}

}  // namespace
}  // namespace sv::cpu
