/*
 * Handles UTF-8 text with ICU: validation and repair, conversion to and from scalars, line
 * splitting, trimming, grapheme counting and case-insensitive search. Functions that hand text to
 * ICU strings repair it first, so ill-formed bytes become U+FFFD. Splitting and trimming return
 * views into the caller's buffer, which must outlive them, while the conversions return new
 * strings. Grapheme prefixes and counts share one boundary search that works on byte offsets.
 */
#include "foundation/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace foundation {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Calls `f(scalar, start, end)` for every scalar of the text, ill-formed subparts as U+FFFD.
template <class F>
void forEachScalar(std::string_view bytes, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::int64_t length = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t start = i;
    UChar32 c = 0;
    // The macro moves `i` past one scalar or one ill-formed subpart, so the loop advances at every
    // step and [start, i) is the range just read.
    U8_NEXT_OR_FFFD(s, i, length, c);
    f(static_cast<char32_t>(c), start, i);
  }
}

// Surrogates and values above U+10FFFF have no UTF-8 form and become U+FFFD. The lead byte carries
// the length and top bits, and each later byte carries six more: U+00E9 gives 0xC0 | 3 = C3, then
// 0x80 | 0x29 = A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// ICU strings index with int32_t; longer texts are cut there (nothing here handles 2 GiB texts).
icu::UnicodeString toUnicode(std::string_view bytes) {
  const std::string repaired = replacingInvalidUtf8(bytes);
  const std::size_t n = repaired.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : repaired.size();
  return icu::UnicodeString::fromUTF8(icu::StringPiece(repaired.data(), static_cast<std::int32_t>(n)));
}

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Byte offset after the first `clusters` grapheme clusters of `bytes`.
std::size_t clusterBoundary(std::string_view bytes, std::size_t clusters, std::size_t* counted) {
  // Set before any early return, so a failure reports zero clusters.
  if (counted) *counted = 0;
  if (bytes.empty() || clusters == 0) return 0;
  // ICU sets up and caches its break rules lazily under its own locks, which ThreadSanitizer
  // cannot see in the uninstrumented library; one short lock of ours makes the hand-over visible.
  static std::mutex icuBreakRules;
  const std::lock_guard lock(icuBreakRules);
  UErrorCode status = U_ZERO_ERROR;
  // Iterating over the UTF-8 directly makes the iterator report byte offsets; an ICU string would
  // give UTF-16 offsets that do not fit `bytes`.
  UText* ut = utext_openUTF8(nullptr, bytes.data(), static_cast<std::int64_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return 0;
  // Declared before the iterator so that it is closed after the iterator is destroyed.
  std::unique_ptr<UText, UText* (*)(UText*)> text(ut, utext_close);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return 0;
  it->setText(text.get(), status);
  if (U_FAILURE(status)) return 0;
  std::size_t n = 0;
  std::int32_t end = it->first();
  // Stops at the requested count or the end of the text. For "e", U+0301, "x" (bytes 65 CC 81 78)
  // and one cluster, the first boundary is 3, so the accent stays with its letter.
  for (std::int32_t next = it->next(); next != icu::BreakIterator::DONE && n < clusters; next = it->next()) {
    end = next;
    ++n;
  }
  if (counted) *counted = n;
  return static_cast<std::size_t>(end);
}

// `strip` tells whether a scalar may be removed. Both loops work on whole scalars, so the view
// does not begin or end inside a well-formed character.
template <class Keep>
std::string_view trimIf(std::string_view text, Keep strip) {
  std::size_t begin = 0, end = text.size();
  // Leading: decode forward.
  while (begin < end) {
    std::int64_t i = static_cast<std::int64_t>(begin);
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int64_t>(end), c);
    if (!strip(static_cast<char32_t>(c))) break;
    begin = static_cast<std::size_t>(i);
  }
  // Trailing: step back to the last lead byte and decode forward from it; a sequence that does
  // not end exactly at `end` is ill-formed and never stripped.
  while (end > begin) {
    // Steps back over at most three continuation bytes. For a trailing U+3000 (E3 80 80) it
    // reaches E3, decodes three bytes and lands exactly on `end`, so the scalar can be stripped.
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    std::int64_t i = static_cast<std::int64_t>(lead);
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int64_t>(end), c);
    if (static_cast<std::size_t>(i) != end || !strip(static_cast<char32_t>(c))) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::int64_t length = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // U8_NEXT yields a negative value for ill-formed input. Empty text and embedded NULs count as
    // valid.
    if (c < 0) return false;
  }
  return true;
}

std::string replacingInvalidUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  // The result can grow, as one bad byte becomes three: "a", FF, "b" goes from 3 bytes to 5. The
  // extra room covers a few of these.
  out.reserve(bytes.size() + 8);
  forEachScalar(bytes, [&](char32_t c, std::int64_t, std::int64_t) { appendUtf8(out, c); });
  return out;
}

std::u32string decodeUtf8(std::string_view bytes) {
  std::u32string out;
  // A scalar takes at least one byte, so the byte count is an upper bound.
  out.reserve(bytes.size());
  forEachScalar(bytes, [&](char32_t c, std::int64_t, std::int64_t) { out.push_back(c); });
  return out;
}

std::string encodeUtf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) appendUtf8(out, c);
  return out;
}

// Yields one more line than there are breaks, and the breaks are left out: "a\r\nb\n" gives "a",
// "b" and "", while empty text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  const std::size_t n = text.size();
  auto cut = [&](std::size_t breakLength) {
    lines.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  };
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n' || b == '\v' || b == '\f') {
      cut(1);
    } else if (b == '\r') {
      // CR followed by LF counts as one break, or an empty line would appear between them.
      cut(i + 1 < n && text[i + 1] == '\n' ? 2 : 1);
    } else if (b == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // C2 85 is U+0085, the next-line control.
      cut(2);
    } else if (b == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, the line and paragraph separators.
      cut(3);
    } else {
      ++i;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Compares case-folded text, so "STRASSE" is found in "straße", because ß folds to "ss". An empty
// locale means ICU's default. Nothing is normalised, so a precomposed é does not match e plus a
// combining accent.
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle, const std::string& locale) {
  if (needle.empty()) return true;
  const icu::Locale loc = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  const std::string language = loc.getLanguage();
  const std::uint32_t options =
      (language == "tr" || language == "az") ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
  icu::UnicodeString h = toUnicode(haystack);
  icu::UnicodeString n = toUnicode(needle);
  h.foldCase(options);
  n.foldCase(options);
  return h.indexOf(n) >= 0;
}

std::string graphemePrefix(std::string_view text, std::size_t clusters) {
  // The cut is made on the original bytes, where the offset applies, and repaired afterwards. If
  // ICU fails the prefix is empty.
  return replacingInvalidUtf8(text.substr(0, clusterBoundary(text, clusters, nullptr)));
}

std::size_t graphemeCount(std::string_view text) {
  std::size_t counted = 0;
  // The largest size_t acts as no limit.
  clusterBoundary(text, static_cast<std::size_t>(-1), &counted);
  return counted;
}

bool isLetterMarkOrNumber(char32_t c) {
  // Checked before the cast, because UChar32 is signed and large values would turn negative.
  if (c > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Covers the space separator category, which leaves out tab and line breaks as these are control
// characters.
bool isSpaceSeparator(char32_t c) { return c <= 0x10FFFF && u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isWhitespaceOrNewline(char32_t c) {
  return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Line breaks stay: "\t a\n" becomes "a\n".
std::string_view trimSpacesAndTabs(std::string_view text) {
  return trimIf(text, [](char32_t c) { return c == U'\t' || isSpaceSeparator(c); });
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  return trimIf(text, [](char32_t c) { return isWhitespaceOrNewline(c); });
}

std::string lowercasedRoot(std::string_view text) {
  icu::UnicodeString s = toUnicode(text);
  // The root locale keeps the result independent of user settings, so "I" becomes "i" even on a
  // Turkish system.
  s.toLower(icu::Locale::getRoot());
  return toUtf8(s);
}

}  // namespace foundation
