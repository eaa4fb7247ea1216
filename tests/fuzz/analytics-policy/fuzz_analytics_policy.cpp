// The analytics-policy answer decoder on arbitrary bodies, as the web service (or anything
// pretending to be it) may send them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Analytics/LiveAnalyticsPolicyClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer =
      marlo::decodeLiveAnalyticsPolicyResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  // Exactly one of a policy and an error.
  if (answer.policy.has_value() == !answer.error.empty()) std::abort();
  return 0;
}
