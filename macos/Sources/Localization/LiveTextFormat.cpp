/*
 * Splits a format into tokens, then rebuilds it with typed arguments put in place of the
 * specifiers. scanLiveFormat() cuts the text at each "%" and leaves the decision there to
 * scanSpecifier(); formatLiveText() walks the tokens and copies the source of whatever it cannot
 * match. Tokens hold views into the format, so the format's storage must outlive them.
 */
#include "Localization/LiveTextFormat.h"

#include <charconv>

namespace marlo {

namespace {

// Positions are small; more digits than this cannot name an argument and read as a stray "%".
constexpr std::size_t kMaxPositionDigits = 9;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// These characters must stay equal to the values of LiveFormatType, because scanSpecifier() casts
// them straight to it.
bool isConversion(char c) { return c == '@' || c == 'u'; }

// The specifier starting with the "%" at `at`, or a stray "%" when none does.
LiveFormatToken scanSpecifier(std::string_view f, std::size_t at) {
  LiveFormatToken t;
  t.offset = at;
  t.kind = LiveFormatToken::Kind::stray;
  // Starting as a one-byte stray makes every early return below valid, and guarantees that the
  // scanning loop moves forward.
  t.source = f.substr(at, 1);
  const std::size_t rest = f.size() - at - 1;
  if (rest == 0) return t;
  const char next = f[at + 1];
  if (next == '%') {
    t.kind = LiveFormatToken::Kind::percent;
    t.source = f.substr(at, 2);
    return t;
  }
  if (isConversion(next)) {
    t.kind = LiveFormatToken::Kind::specifier;
    t.type = static_cast<LiveFormatType>(next);
    t.source = f.substr(at, 2);
    return t;
  }
  // A leading zero is refused, which keeps position 0 free to mean a sequential specifier.
  if (next < '1' || next > '9') return t;
  std::size_t digits = 1;
  while (digits < rest && isDigit(f[at + 1 + digits])) ++digits;
  // "%" digits "$" conversion
  if (digits > kMaxPositionDigits || rest < digits + 2 || f[at + 1 + digits] != '$' || !isConversion(f[at + 2 + digits])) return t;
  std::uint32_t position = 0;
  // The result needs no check: one to nine digits were counted, and 999999999 fits in 32 bits. For
  // "%12$@", digits is 2, position 12 and the source 5 bytes long.
  std::from_chars(f.data() + at + 1, f.data() + at + 1 + digits, position);
  t.kind = LiveFormatToken::Kind::specifier;
  t.type = static_cast<LiveFormatType>(f[at + 2 + digits]);
  t.position = position;
  t.source = f.substr(at, digits + 3);
  return t;
}

}  // namespace

std::vector<LiveFormatToken> scanLiveFormat(std::string_view format) {
  std::vector<LiveFormatToken> tokens;
  std::size_t pos = 0;
  while (pos < format.size()) {
    const std::size_t percent = format.find('%', pos);
    // With no "%" left, find() gives npos, which also differs from pos, so the remainder becomes
    // one literal. "a%%b%" yields literal, percent, literal, stray.
    if (percent != pos) {
      const std::size_t end = percent == std::string_view::npos ? format.size() : percent;
      tokens.push_back({LiveFormatToken::Kind::literal, pos, format.substr(pos, end - pos)});
      pos = end;
      continue;
    }
    tokens.push_back(scanSpecifier(format, pos));
    pos += tokens.back().source.size();
  }
  return tokens;
}

std::string formatLiveText(std::string_view format, std::span<const LiveFormatArgument> arguments) {
  std::string out;
  out.reserve(format.size());
  std::size_t nextSequential = 0;
  for (const auto& t : scanLiveFormat(format)) {
    switch (t.kind) {
      case LiveFormatToken::Kind::literal:
      case LiveFormatToken::Kind::stray:
        out += t.source;
        break;
      case LiveFormatToken::Kind::percent:
        out += '%';
        break;
      case LiveFormatToken::Kind::specifier: {
        // Numbered specifiers leave the counter alone: "%2$@ %@ %@" with A and B prints "B A B".
        const std::size_t index = t.position == 0 ? nextSequential++ : std::size_t{t.position} - 1;
        const LiveFormatArgument* arg = index < arguments.size() ? &arguments[index] : nullptr;
        if (arg != nullptr && t.type == LiveFormatType::text && std::holds_alternative<std::string>(*arg)) {
          out += std::get<std::string>(*arg);
        } else if (arg != nullptr && t.type == LiveFormatType::unsigned32 && std::holds_alternative<std::uint32_t>(*arg)) {
          out += std::to_string(std::get<std::uint32_t>(*arg));
        } else {
          // No conversion between kinds is tried, so a mismatch stays visible in the output as the
          // specifier itself.
          out += t.source;
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace marlo
