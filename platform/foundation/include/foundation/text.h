// Unicode text helpers over ICU for texts that come from outside or go to people: strict UTF-8
// checks, repair, line splitting, grapheme-cluster cuts, character classes and case handling.
//
// Every function takes any bytes. Where a function decodes, an ill-formed sequence counts as
// U+FFFD, one per maximal ill-formed subpart (the W3C/Unicode "best practice" ICU follows), so
// texts cut mid-character by fixed-size buffers never throw or read past their end.
// Thread-safe; nothing here logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

// Well-formed UTF-8: no overlong forms, surrogates, code points above U+10FFFF or truncated
// sequences.
bool isValidUtf8(std::string_view bytes);
// The text with every ill-formed subpart replaced by U+FFFD; valid input comes back unchanged.
std::string replacingInvalidUtf8(std::string_view bytes);

std::u32string decodeUtf8(std::string_view bytes);
// Surrogates and values above U+10FFFF become U+FFFD.
std::string encodeUtf8(std::u32string_view scalars);

// Splits at every line break: LF, VT, FF, CR, CR LF (one break), U+0085, U+2028 and U+2029.
// Empty lines are kept, so "a\n" gives {"a", ""}; the views point into `text`.
std::vector<std::string_view> splitLines(std::string_view text);

// Whether `needle` occurs in `haystack` ignoring case (full Unicode case folding; Turkic
// dotted and dotless i when `locale`'s language is tr or az; "" is the process's default
// locale). An empty needle is contained in everything.
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle, const std::string& locale = "");

// The first `clusters` extended grapheme clusters of the text (repaired as above), and the
// number of clusters in it.
std::string graphemePrefix(std::string_view text, std::size_t clusters);
std::size_t graphemeCount(std::string_view text);

// General categories L*, M* or N*.
bool isLetterMarkOrNumber(char32_t c);
// General category Zs (space separators, such as U+0020 and U+00A0).
bool isSpaceSeparator(char32_t c);
// The White_Space property: spaces, tabs and every line break.
bool isWhitespaceOrNewline(char32_t c);

// Removes leading and trailing space separators and tabs; line breaks stay.
std::string_view trimSpacesAndTabs(std::string_view text);
// Removes leading and trailing whitespace, line breaks included.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Lower-cased with the root locale's rules (no Turkic or Lithuanian special cases).
std::string lowercasedRoot(std::string_view text);

}  // namespace foundation
