// The product's web site: one host serves the support, terms, privacy and download pages, always
// over https. The host is the build setting MARLO_LIVE_SITE_HOST (a reserved ".example" name by
// default); configure refuses anything but a plain host name, and so does the compiler.
#pragma once

#include <string_view>

namespace marlo {

// Dot-separated labels of ASCII letters, digits and hyphens, each 1 to 63 long and neither
// starting nor ending with a hyphen; 253 characters at most; no trailing dot.
constexpr bool isPlainHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t labelLength = 0;
  char previous = '.';
  for (const char c : host) {
    if (c == '.') {
      if (labelLength == 0 || previous == '-') return false;
      labelLength = 0;
    } else {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-') return false;
      if (c == '-' && labelLength == 0) return false;
      if (++labelLength > 63) return false;
    }
    previous = c;
  }
  return labelLength > 0 && previous != '-';
}

// The configured host.
std::string_view liveSiteHost();

}  // namespace marlo
