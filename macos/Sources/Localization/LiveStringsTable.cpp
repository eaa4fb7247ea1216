/*
 * Turns the bytes of a strings file into a key-to-text map, or into one error with a line and
 * column. load() reads the file, parseLiveStringsTable() drops the byte-order mark and checks the
 * UTF-8, and only then does Parser walk the text with a single cursor that its methods share.
 * Parser records a failure as a byte offset, and locate() works out the position afterwards, so a
 * good table never pays for column counting. The UTF-8 check must come first, because Parser
 * copies raw string bytes one by one without looking at sequences.
 */
#include "Localization/LiveStringsTable.h"

#include <cstdint>
#include <utility>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace marlo {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Bytes a well-formed sequence starting with `lead` must have; 0 for a byte no sequence starts
// with. Only used to walk to the first ill-formed sequence once the whole text failed the check.
std::size_t sequenceLength(unsigned char lead) {
  // The gaps are deliberate: 80 to BF are continuation bytes, C0 and C1 could only start overlong
  // forms, and F5 upwards would pass U+10FFFF.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Offset of the first byte that does not start a well-formed sequence.
std::size_t firstIllFormedOffset(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t n = sequenceLength(static_cast<unsigned char>(bytes[pos]));
    // The length test comes before the substr check so that a sequence cut off by the end of the
    // text is reported at its lead byte.
    if (n == 0 || n > bytes.size() - pos || !foundation::isValidUtf8(bytes.substr(pos, n))) return pos;
    pos += n;
  }
  return pos;
}

// Returns -1 for a non-digit, so callers must test the sign before using the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to U+10FFFF that is not a surrogate; readEscape() has already paired or
// refused those. For example, U+00E9 takes the second branch and gives C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

struct SyntaxFailure {
  std::size_t offset;
  std::string reason;
};

// One pass over text already known to be well-formed UTF-8. Methods return false after
// recording the failure; the caller stops at the first one.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  bool run(std::vector<LiveStringsEntry>& entries) {
    for (;;) {
      if (!skipTrivia()) return false;
      // The end of the text is accepted only here, between entries; inside an entry the checks
      // below turn it into a failure.
      if (pos_ >= s_.size()) return true;
      LiveStringsEntry entry;
      entry.line = line_;
      if (s_[pos_] != '"') return fail(pos_, "expected a quoted key");
      if (!readString(entry.key)) return false;
      if (!skipTrivia()) return false;
      if (!expect('=', "expected '=' after the key")) return false;
      if (!skipTrivia()) return false;
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail(pos_, "expected a quoted text after '='");
      if (!readString(entry.value)) return false;
      if (!skipTrivia()) return false;
      if (!expect(';', "expected ';' after the text")) return false;
      entries.push_back(std::move(entry));
    }
  }

  // Meaningful only after run() has returned false.
  const SyntaxFailure& failure() const { return failure_; }

 private:
  bool fail(std::size_t offset, std::string reason) {
    failure_ = {offset, std::move(reason)};
    return false;
  }

  // Moves the cursor without counting lines, so `c` must not be a line break.
  bool expect(char c, const char* reason) {
    if (pos_ >= s_.size() || s_[pos_] != c) return fail(pos_, reason);
    ++pos_;
    return true;
  }

  // Raw line breaks must be passed through here, or the line recorded for later entries would be
  // too small. Needs pos_ to be inside the text.
  void advance() {
    if (s_[pos_] == '\n') ++line_;
    ++pos_;
  }

  // Spaces, tabs, line breaks and comments.
  bool skipTrivia() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        advance();
      } else if (c == '/' && s_.size() - pos_ >= 2 && s_[pos_ + 1] == '*') {
        const std::size_t start = pos_;
        const std::size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail(start, "unterminated comment");
        while (pos_ < end + 2) advance();
      } else if (c == '/' && s_.size() - pos_ >= 2 && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
    return true;
  }

  // Four hex digits after "\U" at `pos_`; the offset of the backslash is `at`.
  bool readUnit(std::size_t at, char32_t& unit) {
    // Checking for six remaining bytes first keeps the indexing below in range. On the second call
    // for a pair, this also refuses a high surrogate with anything but \U after it.
    if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || (s_[pos_ + 1] != 'U')) return fail(at, "expected \\U and four hex digits");
    unit = 0;
    for (std::size_t i = 2; i < 6; ++i) {
      const int h = hexValue(s_[pos_ + i]);
      if (h < 0) return fail(at, "expected \\U and four hex digits");
      // Each digit shifts the earlier ones up by four bits, so "00E9" builds 0, 0, E, E9.
      unit = unit << 4 | static_cast<char32_t>(h);
    }
    pos_ += 6;
    return true;
  }

  bool readEscape(std::string& out) {
    const std::size_t at = pos_;
    if (s_.size() - pos_ < 2) return fail(at, "unterminated string");
    switch (s_[pos_ + 1]) {
      case '"': out += '"'; pos_ += 2; return true;
      case '\\': out += '\\'; pos_ += 2; return true;
      case 'n': out += '\n'; pos_ += 2; return true;
      case 't': out += '\t'; pos_ += 2; return true;
      case 'r': out += '\r'; pos_ += 2; return true;
      case 'U': break;
      default: return fail(at, "unknown escape");
    }
    char32_t unit = 0;
    if (!readUnit(at, unit)) return false;
    // The raw NUL check in readString() sees only source bytes, so a NUL written as \U0000 has to
    // be caught here.
    if (unit == 0) return fail(at, "NUL character");
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(at, "unpaired surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      char32_t low = 0;
      // Passes the offset of the first backslash again, so an error in either half points at the
      // start of the pair.
      if (!readUnit(at, low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(at, "unpaired surrogate");
      // Each half carries ten bits above the 0x10000 base: D83D and DE00 give 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, unit);
    return true;
  }

  // A quoted string starting at `pos_` (which holds the opening quote).
  bool readString(std::string& out) {
    const std::size_t open = pos_++;
    while (pos_ < s_.size()) {
      // Unsigned on purpose: where char is signed, UTF-8 bytes from 80 up would be negative and
      // fail the control character test below.
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!readEscape(out)) return false;
        continue;
      }
      if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return fail(pos_, c == 0 ? "NUL character" : "control character in a string");
      out += static_cast<char>(c);
      advance();
    }
    // Points at the opening quote, since the end of the text says little about which string was
    // left open.
    return fail(open, "unterminated string");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  SyntaxFailure failure_;
};

// `offset` must count from the start of the same `text`, and may equal its size for a failure at
// the end. On a line reading "é" x, the x is at byte 5 but column 5 as well, because é has two
// bytes and columns start at 1.
LiveStringsSyntaxError locate(std::string_view text, std::size_t offset, std::string reason) {
  LiveStringsSyntaxError e;
  e.reason = std::move(reason);
  e.line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++e.line;
      lineStart = i + 1;
    }
  }
  // Characters before the offset on its line: every byte that is not a continuation byte.
  e.column = 1;
  for (std::size_t i = lineStart; i < offset && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++e.column;
  return e;
}

}  // namespace

LiveStringsParse parseLiveStringsTable(std::string_view bytes) {
  LiveStringsParse result;
  std::string_view text = bytes;
  // substr() clamps its length, so input shorter than the mark is fine. Later offsets count from
  // the shortened `text`, which is why locate() is given that and not `bytes`.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  if (!foundation::isValidUtf8(text)) {
    result.error = locate(text, firstIllFormedOffset(text), "invalid UTF-8");
    return result;
  }
  Parser parser(text);
  if (!parser.run(result.entries)) {
    // run() appends entries as it goes, so those read before the failure must be dropped to keep
    // the rule that an error comes with no entries.
    result.entries.clear();
    result.error = locate(text, parser.failure().offset, parser.failure().reason);
  }
  return result;
}

LiveStringsTable::LiveStringsTable(const std::vector<LiveStringsEntry>& entries) {
  // insert_or_assign makes the later duplicate win; a plain insert would keep the first.
  for (const auto& e : entries) texts_.insert_or_assign(e.key, e.value);
}

LiveStringsTable LiveStringsTable::load(const std::filesystem::path& file, const foundation::Logger& log) {
  const auto read = foundation::readRegularFile(file, kMaxLiveStringsTableBytes);
  if (!read) {
    log.error("operation=load-strings state=refused file=%{public}s reason=%{public}s",
              {file.string(), foundation::readErrorName(read.error)});
    return {};
  }
  const auto parsed = parseLiveStringsTable(*read.bytes);
  if (parsed.error) {
    log.error("operation=load-strings state=refused file=%{public}s line=%lu column=%lu reason=%{public}s",
              {file.string(), static_cast<unsigned long>(parsed.error->line),
               static_cast<unsigned long>(parsed.error->column), parsed.error->reason});
    return {};
  }
  return LiveStringsTable(parsed.entries);
}

const std::string* LiveStringsTable::find(std::string_view key) const {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string. The pointer returned leads into the map, so it must not outlive the table.
  const auto it = texts_.find(key);
  return it == texts_.end() ? nullptr : &it->second;
}

}  // namespace marlo
