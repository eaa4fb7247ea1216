// The user-defaults file decoder on arbitrary bytes: it must refuse or decode without reading
// out of bounds or exhausting the stack, and what it decodes must encode and decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/user_defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = foundation::parseDefaultsJson(text);
  if (!parsed) return 0;
  const auto again = foundation::parseDefaultsJson(foundation::encodeDefaultsJson(*parsed));
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
