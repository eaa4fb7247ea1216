/*
 * Checks two plain values of the audio route without any device: the 32-bit sample rate derived
 * from a nominal double, and equality of change records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "Audio/MacSystemAudioRouteChange.h"
#include "Audio/OutputDeviceDescriptor.h"

namespace marlo {
namespace {

TEST(OutputDeviceDescriptorTest, SampleRateRoundsHalfAwayFromZeroToAtLeastOne) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A rate of 0.4 rounds to 0 and is raised to 1, as negatives are; 4294967295.5 rounds to 2^32,
  // which no longer fits, so there is no rate.
  const std::pair<double, std::optional<std::uint32_t>> rows[] = {
      {44099.5, 44100u},
      {44100.0, 44100u},
      {48000.49, 48000u},
      {1.5, 2u},
      {1.49, 1u},
      {0.4, 1u},
      {0.0, 1u},
      {-3.0, 1u},
      {4294967295.0, 4294967295u},
      {4294967295.4, 4294967295u},
      {4294967295.5, std::nullopt},  // rounds beyond 32 bits
      {1e300, std::nullopt},
      {std::nan(""), std::nullopt},
      {kInf, std::nullopt},
      {-kInf, std::nullopt},
  };
  for (const auto& [nominal, expected] : rows)
    EXPECT_EQ(OutputDeviceDescriptor::describedSampleRate(nominal), expected) << nominal;
}

TEST(MacSystemAudioRouteChangeTest, ValuesCompareByKindObjectAndReason) {
  const MacSystemAudioRouteChange a{MacSystemAudioRouteChangeKind::captureConfiguration, 42, "worker failed"};
  MacSystemAudioRouteChange b = a;
  EXPECT_EQ(a, b);
  // Kind and object still match, so the missing reason alone must break equality.
  b.reason.reset();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace marlo
