/*
 * Makes, reads and prints 16-byte UUIDs. Random ones come from libuuid, seeded ones from an engine
 * shared under a mutex, and the text form written here can be read back by the parser.
 */
#include "foundation/uuid.h"

#include <uuid/uuid.h>

#include <cctype>

namespace foundation {

Uuid Uuid::random() {
  uuid_t raw;
  uuid_generate_random(raw);
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = raw[i];
  return Uuid(b);
}

// Accepts only the 36-character form with dashes after 8, 12, 16 and 20 digits, in either letter
// case. The version and variant bits are not checked.
std::optional<Uuid> Uuid::parse(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // The digit groups have even lengths (8, 4, 4, 4, 12), so a pair never straddles a dash and i
    // + 1 stays at most 35. "4F" gives 4 << 4 | 15 = 79.
    const int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

std::string Uuid::string() const {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes_[i] >> 4]);
    out.push_back(digits[bytes_[i] & 0xF]);
  }
  return out;
}

bool Uuid::isNil() const {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

Uuid SeededUuidSource::next() {
  std::array<std::uint8_t, 16> b{};
  {
    // Both draws happen under one lock, so concurrent callers cannot split a pair and a given seed
    // yields the same sequence of UUIDs.
    std::lock_guard lock(mutex_);
    const std::uint64_t a = engine_(), c = engine_();
    for (int i = 0; i < 8; ++i) {
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(a >> (8 * i));
      b[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(c >> (8 * i));
    }
  }
  // Only the high four bits are replaced: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

}  // namespace foundation
