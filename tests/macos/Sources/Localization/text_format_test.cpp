// The typed formatter: translator slips print as written instead of reaching printf.
#include <gtest/gtest.h>

#include "Localization/LiveTextFormat.h"

using namespace marlo;

namespace {

using Args = std::vector<LiveFormatArgument>;

}  // namespace

TEST(TextFormat, MatchedSpecifiersFormatAndEverythingElsePrintsAsWritten) {
  struct Case {
    std::string format;
    Args args;
    std::string expected;
  };
  const std::string a = "alpha", b = "beta";
  const Case cases[] = {
      {"Mute %@", {a}, "Mute alpha"},
      {"%u of %u", {3u, 4294967295u}, "3 of 4294967295"},
      {"%2$@ before %1$@", {a, b}, "beta before alpha"},
      {"%1$@ and %1$@", {a}, "alpha and alpha"},
      {"100%% %@", {a}, "100% alpha"},
      {"%@", {a, b, 7u}, "alpha"},                // surplus arguments are ignored
      // Hostile texts:
      {"%@ %@", {a}, "alpha %@"},                 // missing argument
      {"%u", {a}, "%u"},                          // a text for a number
      {"%@", {5u}, "%@"},                         // a number for a text
      {"%u %@", {a, b}, "%u beta"},               // a mismatch still uses its argument slot
      {"%5$@", {a, b}, "%5$@"},                   // no fifth argument
      {"%0$@", {a}, "%0$@"},
      {"%1234567890$@", {a}, "%1234567890$@"},    // more digits than any position
      {"%999999999$u", {1u}, "%999999999$u"},
      {"%1$s", {a}, "%1$s"},
      {"%s", {a}, "%s"},
      {"%n%n%n", {a}, "%n%n%n"},
      {"%ld %d %x %5@ %-@", {1u}, "%ld %d %x %5@ %-@"},
      {"trailing %", {a}, "trailing %"},
      {"%", {a}, "%"},
      {"%1$", {a}, "%1$"},
      {"%@%", {a}, "alpha%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLiveText(c.format, c.args), c.expected) << c.format;
    std::string joined;
    for (const auto& t : scanLiveFormat(c.format)) joined += t.source;
    EXPECT_EQ(joined, c.format) << "tokens must cover the format exactly";
  }
}
