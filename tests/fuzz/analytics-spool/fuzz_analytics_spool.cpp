// The analytics spool reader on arbitrary bytes, as a crash, a full disk or another program may
// leave a spool file. Whatever it accepts must be within the limits and survive a round trip.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analytics/spool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto events = analytics::parseSpoolFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!events) return 0;
  if (events->empty() || events->size() > analytics::kMaxEventsPerSpoolFile) std::abort();
  for (const auto& e : *events)
    for (const auto& [key, value] : e.properties)
      if (const auto* d = std::get_if<double>(&value); d && !std::isfinite(*d)) std::abort();
  const auto again = analytics::parseSpoolFile(analytics::encodeSpoolFile(*events));
  if (!again || *again != *events) std::abort();
  return 0;
}
