// The "Localizable.strings" tables: a strict parser of their bytes and the look-up table built
// from them.
//
// The bytes come from outside the program and are untrusted. The syntax accepted is the UTF-8
// strings-file form and nothing more:
//   optional byte-order mark (EF BB BF) at the very start;
//   entries  "key" = "value";  separated by spaces, tabs, line breaks and comments;
//   comments /* ... */ (not nested) and // up to the end of the line;
//   escapes inside quotes: \" \\ \n \t \r and \Uxxxx (four hex digits, a UTF-16 unit; a high
//   surrogate must be followed at once by a \U low surrogate).
// The whole input must be well-formed UTF-8; strings may hold raw line breaks and tabs but no
// other control character, and no NUL (raw or escaped). Anything else refuses the whole table:
// a half-read table would show a mix of texts and keys with nothing said.
//
// Every read is checked against what remains; no input can make the parser read past its end,
// allocate more than a small multiple of its size, or recurse.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
namespace foundation {
class Logger;
}

namespace marlo {

// Tables are a few kilobytes; anything far larger is not one of ours.
inline constexpr std::size_t kMaxLiveStringsTableBytes = 1u << 20;

struct LiveStringsEntry {
  std::string key;
  std::string value;
  std::size_t line = 0;  // 1-based line of the key's opening quote
};

struct LiveStringsSyntaxError {
  std::size_t line = 0;    // 1-based; lines end at LF
  std::size_t column = 0;  // 1-based, in characters (code points) after the byte-order mark
  std::string reason;
};

struct LiveStringsParse {
  std::vector<LiveStringsEntry> entries;  // in file order, duplicates kept; empty on error
  std::optional<LiveStringsSyntaxError> error;
};

LiveStringsParse parseLiveStringsTable(std::string_view bytes);

// Keys to texts. When a key appears twice the later entry wins (the lint refuses duplicates in
// our own tables). Immutable once built; safe to read from any thread.
class LiveStringsTable {
 public:
  LiveStringsTable() = default;
  explicit LiveStringsTable(const std::vector<LiveStringsEntry>& entries);

  // Reads and parses `file`. A file that cannot be read (not regular, larger than
  // kMaxLiveStringsTableBytes) or does not parse gives an empty table and one error line on
  // `log` naming the file and, for a syntax error, its line and column.
  static LiveStringsTable load(const std::filesystem::path& file, const foundation::Logger& log);

  // The text of `key`, or null when the table has no entry.
  const std::string* find(std::string_view key) const;
  std::size_t size() const { return texts_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace marlo
