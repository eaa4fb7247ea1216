// The typed formatter for table texts that take arguments.
//
// Table texts are written by translators and read from files, so they are never handed to
// printf: a slip there (a %s given a number, a missing argument, a %n) is undefined behaviour.
// Here every specifier is matched against the argument it names, and anything that does not
// match prints as written.
//
// Specifiers:
//   %@      the next argument, which must be a text
//   %u      the next argument, which must be an unsigned 32-bit integer (printed in ASCII digits)
//   %N$@    argument N (1-based), a text;  %N$u  argument N, an unsigned 32-bit integer
//   %%      a percent sign
// Sequential specifiers take arguments in order, counting only sequential specifiers, whether
// or not the argument matched. A specifier whose argument is missing or of the other kind, and
// any other "%" sequence (%s, %d, %n, %0$@, a trailing %), is copied to the output unchanged.
// Surplus arguments are ignored. Thread-safe; never throws except std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marlo {

using LiveFormatArgument = std::variant<std::string, std::uint32_t>;

enum class LiveFormatType : char {
  text = '@',
  unsigned32 = 'u',
};

struct LiveFormatToken {
  enum class Kind {
    literal,    // plain text
    percent,    // "%%"
    specifier,  // %@, %u, %N$@, %N$u
    stray,      // a "%" that starts no specifier; the characters after it are the next literal
  };
  Kind kind = Kind::literal;
  std::size_t offset = 0;    // byte offset of the token in the format
  std::string_view source;   // the token's bytes
  LiveFormatType type = LiveFormatType::text;  // specifiers only
  std::uint32_t position = 0;                  // specifiers only: N of %N$, 0 for sequential
};

// Splits a format into tokens; concatenating every token's source gives the format back.
std::vector<LiveFormatToken> scanLiveFormat(std::string_view format);

std::string formatLiveText(std::string_view format, std::span<const LiveFormatArgument> arguments);

}  // namespace marlo
