// The ".env" parser on arbitrary bytes: it must read only within them, and every assignment it
// returns must hold what the format promises (no line break anywhere, key and value trimmed,
// no "=" in the key, the whole file well-formed UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Support/DotEnv.h"
#include "foundation/text.h"

namespace {

bool hasLineBreak(std::string_view s) {
  if (s.find_first_of("\n\v\f\r") != std::string_view::npos) return true;
  return s.find("\xc2\x85") != std::string_view::npos || s.find("\xe2\x80\xa8") != std::string_view::npos ||
         s.find("\xe2\x80\xa9") != std::string_view::npos;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto assignments = marlo::parseDotEnv(bytes);
  if (!assignments.empty()) check(foundation::isValidUtf8(bytes));
  for (const auto& a : assignments) {
    check(!hasLineBreak(a.key) && !hasLineBreak(a.value));
    check(a.key.find('=') == std::string::npos);
    check(foundation::trimSpacesAndTabs(a.key) == a.key);
    check(!a.key.starts_with('#'));
    check(a.key.size() + a.value.size() < size);
  }
  return 0;
}
