// The string-table lint: checks that every language's "Localizable.strings" holds exactly the
// keys the interface uses, each with a non-empty text whose specifiers consume the key's
// arguments. It runs as a test over the source tables, so a slip in a translation fails the
// build rather than showing a key or a raw "%@" to someone.
//
// Rules, per table:
//   - the file reads and parses (strict syntax, UTF-8);
//   - every LiveStringKey and every literal key is present once, with a non-empty text;
//     no other key appears;
//   - a key that takes arguments: its specifiers are all %@, %u, %N$@ or %N$u (or %%); either
//     all numbered or none; unnumbered ones match the argument list in count and kind, in
//     order; numbered ones name arguments that exist with the right kind, and each argument is
//     used at least once;
//   - a key without arguments is shown unformatted, so its text holds no "%" at all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct StringsLintProblem {
  std::string file;    // as given, such as "fr.lproj/Localizable.strings"
  std::size_t line = 0;    // 0 when the problem has no line (a missing key, an unreadable file)
  std::size_t column = 0;  // syntax errors only
  std::string key;         // empty for problems of the whole file
  std::string message;
};

struct StringsLintTable {
  std::string file;
  std::size_t keyCount = 0;  // expected keys present
  std::vector<StringsLintProblem> problems;
};

// What is wrong with `text` as the text of a key with argument `signature` ("" none, '@' text,
// 'u' unsigned 32-bit); nothing when it is fine.
std::optional<std::string> checkStringFormat(std::string_view text, std::string_view signature);

// Lints one table's bytes; `file` names it in the problems.
StringsLintTable lintStringTable(std::string_view bytes, const std::string& file);

// Lints "<resources>/<language>.lproj/Localizable.strings" for every interface language, in
// their order (en, fr, es).
std::vector<StringsLintTable> lintStringTables(const std::filesystem::path& resources);

// "file:line: key: message", "file:line:column: message", "file: key: message".
std::string formatLintProblem(const StringsLintProblem& problem);
