// The hardware profile: chip classification, memory rounding, the brand read from a cpuinfo
// text, and the analytics properties.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/LiveHardwareProfile.h"

namespace marlo {
namespace {

// Checks how raw machine facts become the hardware profile sent with analytics. Each ChipCase
// pairs a brand text and architecture with the family and class that classifyChip must return, and
// other tables cover memory rounding and the brand line of a cpuinfo text. The last test joins
// these steps through make, reads the result back as analytics properties, and then looks at the
// real machine through current.
struct ChipCase {
  std::optional<std::string> brand;
  std::string architecture;
  std::string family;
  std::string chipClass;
};

TEST(LiveHardwareProfile, ClassifiesChipsByTheFirstSubstringThatMatches) {
  // Architecture decides first: "X86_64" or an empty one gives unknown for both parts whatever the
  // brand says. Within x86_64 a missing brand still counts as intel with class other, and within
  // arm64 it gives apple_silicon_unknown with class base.
  const ChipCase cases[] = {
      {"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz", "x86_64", "intel", "core_i7"},
      {"Intel(R) Xeon(R) W-3275M i9 edition", "x86_64", "intel", "xeon"},  // xeon is tested first
      {"Intel(R) Core(TM) i3-8100B", "x86_64", "intel", "core_i3"},
      {"INTEL CORE I5", "x86_64", "intel", "core_i5"},  // the brand is lower-cased first
      {std::nullopt, "x86_64", "intel", "other"},
      {"", "x86_64", "intel", "other"},
      {"Pentium Gold", "x86_64", "intel", "other"},
      // AMD processors are their own family, classed by the same table.
      {"AMD EPYC 7B13 64-Core Processor", "x86_64", "amd", "other"},
      {"AMD Ryzen 9 7950X 16-Core Processor", "x86_64", "amd", "other"},
      {"Apple M2 Max", "arm64", "m2", "max"},
      {"Apple M1 Ultra", "arm64", "m1", "ultra"},
      {"Apple M3", "arm64", "m3", "base"},
      {"Apple M4 Pro", "arm64", "m4", "pro"},
      {"Apple Silicon Pro", "arm64", "apple_silicon_unknown", "pro"},
      {std::nullopt, "arm64", "apple_silicon_unknown", "base"},
      {"Intel(R) Core(TM) i7", "X86_64", "unknown", "unknown"},  // architecture is case-sensitive
      {"Apple M2", "ARM64", "unknown", "unknown"},
      {"Intel(R) Core(TM) i7", "", "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    // Brand and architecture go into the trace because a failed comparison would not otherwise say
    // which row it came from.
    SCOPED_TRACE(c.brand.value_or("<none>") + " on " + c.architecture);
    EXPECT_EQ(LiveHardwareProfile::classifyChip(c.brand, c.architecture),
              (LiveChipClassification{c.family, c.chipClass}));
  }
}

TEST(LiveHardwareProfile, RoundsMemoryToWholeGigabytesHalvesAwayFromZero) {
  constexpr std::uint64_t GiB = 1ull << 30;
  // 12.5 GiB must give 13, where rounding halves to even would give 12, and one byte less than
  // half a GiB must give 0. UINT64_MAX lies just under 2^34 GiB and rounds up to it; adding half a
  // GiB to the byte count first would wrap around instead.
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {8 * GiB, 8},
      {25 * GiB / 2, 13},    // 12.5 GiB: the half goes up
      {4 * GiB / 10, 0},     // 0.4 GiB
      {GiB / 2, 1},          // 0.5 GiB
      {GiB / 2 - 1, 0},
      {17'179'869'184, 16},
      {0, 0},
      {UINT64_MAX, 17'179'869'184},  // 2^34 GiB, no overflow
  };
  for (const auto& [bytes, gigabytes] : cases) EXPECT_EQ(LiveHardwareProfile::memoryGigabytesOf(bytes), gigabytes) << bytes;
}

TEST(LiveHardwareProfile, ReadsTheBrandFromTheFirstModelNameLine) {
  // An absent line and an empty one differ: no "model name" gives std::nullopt, while a line with
  // nothing after the colon gives "" and stops the search, so "later" is not used. The key must
  // match whole, which is why "model names" is passed over.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel\t\t: 1\n"
       "model name\t: AMD EPYC 7B13 64-Core Processor\nstepping\t: 0\n\n"
       "processor\t: 1\nmodel name\t: Second Processor\n",
       "AMD EPYC 7B13 64-Core Processor"},
      {"processor\t: 0\nBogoMIPS\t: 48.00\nFeatures\t: fp asimd\n", std::nullopt},  // arm64 kernels
      {"", std::nullopt},
      {"model name\t:\nmodel name\t: later\n", ""},    // present and empty
      {"model name\t:   \t\r\n", ""},
      {"model names\t: not it\nmodel name: it\n", "it"},
      {"model name\t: Caf\xC3\n", "Caf\xEF\xBF\xBD"},  // a cut character becomes U+FFFD
  };
  for (const auto& [cpuinfo, brand] : cases) EXPECT_EQ(LiveHardwareProfile::processorBrand(cpuinfo), brand) << cpuinfo;
}

TEST(LiveHardwareProfile, AnalyticsPropertiesHoldTwoIntegersAndThreeTexts) {
  // The last argument is in bytes: 32ull << 30 is 32 GiB, which the profile stores as 32.
  const auto profile = LiveHardwareProfile::make("Intel(R) Core(TM) i9-9880H", "x86_64", 16, 32ull << 30);
  EXPECT_EQ(profile, (LiveHardwareProfile{"x86_64", "intel", "core_i9", 16, 32}));
  EXPECT_THAT(profile.analyticsProperties(),
              ::testing::ElementsAre(
                  ::testing::Pair("hardware_architecture", LiveAnalyticsValue(std::string("x86_64"))),
                  ::testing::Pair("hardware_chip_class", LiveAnalyticsValue(std::string("core_i9"))),
                  ::testing::Pair("hardware_chip_family", LiveAnalyticsValue(std::string("intel"))),
                  ::testing::Pair("hardware_logical_processor_count", LiveAnalyticsValue(std::int64_t{16})),
                  ::testing::Pair("hardware_memory_gb", LiveAnalyticsValue(std::int64_t{32}))));

  const auto current = LiveHardwareProfile::current();
  // This reads the real host, so it holds only where the architecture is reported as x86_64.
  EXPECT_EQ(current.architecture, "x86_64");
  EXPECT_GE(current.logicalProcessorCount, 1);
}

}  // namespace
}  // namespace marlo
