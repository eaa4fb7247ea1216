#pragma once

#include <cstddef>
#include <string_view>

namespace net::detail {

// Header names and host names compare without regard to ASCII case (and only ASCII: the
// protocol's names are ASCII, and a locale must not change what matches).
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace net::detail
