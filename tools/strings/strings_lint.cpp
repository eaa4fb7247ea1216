/*
 * Compares each language's string table with the keys the interface uses and returns what is wrong
 * as data. lintStringTables reads one file per language and hands its bytes to lintStringTable,
 * which parses them, matches the entries against expectedKeys() and has checkStringFormat test
 * each text against its key's signature. A file that cannot be read or parsed yields one problem
 * and no further checks; otherwise the lint goes on after a bad entry, so one run covers the whole
 * table. formatLintProblem turns a problem into a line for the caller to print.
 */
#include "strings_lint.h"

#include <map>
#include <set>

#include "Localization/LiveInterfaceLanguage.h"
#include "Localization/LiveStringKey.h"
#include "Localization/LiveStringsTable.h"
#include "Localization/LiveTextFormat.h"
#include "foundation/files.h"

using namespace marlo;

namespace {

const char* kindName(char c) { return c == 'u' ? "a number (%u)" : "a text (%@)"; }

// The specifier as a translator wrote it, for messages: the "%" and what follows up to the
// first letter or "@", at most a few characters.
std::string shownSpecifier(std::string_view text, std::size_t offset) {
  // `offset` is that of the "%". "%2$@ left" gives "%2$@", and "%1234567u" is cut to the six
  // characters "%12345".
  std::size_t end = offset + 1;
  while (end < text.size() && end - offset < 6) {
    const char c = text[end++];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@' || c == '%') break;
  }
  return std::string(text.substr(offset, end - offset));
}

struct Expected {
  std::string_view signature;
};

// The map holds views into the key lists instead of copies. emplace keeps the first entry, so a
// key found in both lists would keep its argument signature.
std::map<std::string_view, Expected> expectedKeys() {
  std::map<std::string_view, Expected> keys;
  for (const auto& info : kLiveStringKeys) keys.emplace(info.rawValue, Expected{info.arguments});
  for (const auto literal : kLiveLiteralStringKeys) keys.emplace(literal, Expected{""});
  return keys;
}

}  // namespace

// Returns the first fault found, going from unknown specifiers to numbering, then to count and
// kinds.
std::optional<std::string> checkStringFormat(std::string_view text, std::string_view signature) {
  const auto tokens = scanLiveFormat(text);
  if (signature.empty()) {
    // This text does not go through the formatter, so "100%%" would be shown with both signs.
    for (const auto& t : tokens)
      if (t.kind != LiveFormatToken::Kind::literal)
        return "takes no arguments and is shown as written, so it must hold no \"%\" (found \"" +
               shownSpecifier(text, t.offset) + "\")";
    return std::nullopt;
  }
  // Points into `tokens`, which must stay unchanged while these are in use.
  std::vector<const LiveFormatToken*> specifiers;
  for (const auto& t : tokens) {
    if (t.kind == LiveFormatToken::Kind::stray)
      return "unknown specifier \"" + shownSpecifier(text, t.offset) + "\" (use %@, %u, %N$@, %N$u or %%)";
    if (t.kind == LiveFormatToken::Kind::specifier) specifiers.push_back(&t);
  }
  std::size_t numbered = 0;
  for (const auto* s : specifiers) numbered += s->position != 0 ? 1 : 0;
  // Position 0 marks an unnumbered specifier, so the count must be none or all of them.
  if (numbered != 0 && numbered != specifiers.size()) return std::string("mixes numbered and unnumbered specifiers");
  const std::size_t argumentCount = signature.size();
  if (numbered == 0) {
    // The count is checked first, which keeps specifiers[i] in range below. For the signature
    // "@u", "%@ %u" passes and "%u %@" fails at specifier 1.
    if (specifiers.size() != argumentCount)
      return "takes " + std::to_string(argumentCount) + " argument(s) but has " + std::to_string(specifiers.size()) +
             " specifier(s)";
    for (std::size_t i = 0; i < argumentCount; ++i)
      if (static_cast<char>(specifiers[i]->type) != signature[i])
        return "specifier " + std::to_string(i + 1) + " \"" + std::string(specifiers[i]->source) + "\" but argument " +
               std::to_string(i + 1) + " is " + kindName(signature[i]);
    return std::nullopt;
  }
  // Numbered specifiers may change the order and repeat. For "@u", "%2$u %1$@ %2$u" passes, while
  // "%2$u" alone leaves argument 1 unused.
  std::set<std::size_t> used;
  for (const auto* s : specifiers) {
    // Must come before the signature is indexed. Positions are at least 1 here, so position - 1
    // cannot wrap.
    if (s->position > argumentCount)
      return "\"" + std::string(s->source) + "\" names argument " + std::to_string(s->position) + " of " +
             std::to_string(argumentCount);
    if (static_cast<char>(s->type) != signature[s->position - 1])
      return "\"" + std::string(s->source) + "\" but argument " + std::to_string(s->position) + " is " +
             kindName(signature[s->position - 1]);
    used.insert(s->position);
  }
  for (std::size_t i = 1; i <= argumentCount; ++i)
    if (used.count(i) == 0) return "argument " + std::to_string(i) + " is never used";
  return std::nullopt;
}

StringsLintTable lintStringTable(std::string_view bytes, const std::string& file) {
  StringsLintTable table;
  table.file = file;
  const auto parsed = parseLiveStringsTable(bytes);
  if (parsed.error) {
    table.problems.push_back({file, parsed.error->line, parsed.error->column, "", parsed.error->reason});
    return table;
  }
  const auto expected = expectedKeys();
  std::map<std::string_view, std::size_t> seen;  // key to its first line
  for (const auto& entry : parsed.entries) {
    // Recorded before the other checks, so a key with a bad text is not reported as missing too.
    // For a repeated key emplace keeps the first line, which the message names, and the repeated
    // text is not checked.
    const auto [first, inserted] = seen.emplace(entry.key, entry.line);
    if (!inserted) {
      table.problems.push_back({file, entry.line, 0, entry.key, "duplicate key (first at line " + std::to_string(first->second) + ")"});
      continue;
    }
    const auto it = expected.find(entry.key);
    if (it == expected.end()) {
      table.problems.push_back({file, entry.line, 0, entry.key, "unknown key"});
      continue;
    }
    // Counted before the text is checked, so a table can have all its keys and still have
    // problems.
    ++table.keyCount;
    if (entry.value.empty()) {
      table.problems.push_back({file, entry.line, 0, entry.key, "empty text"});
      continue;
    }
    if (auto wrong = checkStringFormat(entry.value, it->second.signature))
      table.problems.push_back({file, entry.line, 0, entry.key, *std::move(wrong)});
  }
  // These follow the problems found in file order and come sorted by key, as the map is.
  for (const auto& [key, _] : expected)
    if (seen.count(key) == 0) table.problems.push_back({file, 0, 0, std::string(key), "missing"});
  return table;
}

std::vector<StringsLintTable> lintStringTables(const std::filesystem::path& resources) {
  std::vector<StringsLintTable> tables;
  for (const auto language : allCases<LiveInterfaceLanguage>()) {
    const std::string file = std::string(rawValue(language)) + ".lproj/Localizable.strings";
    const auto read = foundation::readRegularFile(resources / file, kMaxLiveStringsTableBytes);
    if (!read) {
      // An unreadable file still gets a table, so the result holds one for each language, in
      // order.
      StringsLintTable table;
      table.file = file;
      table.problems.push_back({file, 0, 0, "", std::string("cannot read: ") + foundation::readErrorName(read.error)});
      tables.push_back(std::move(table));
      continue;
    }
    tables.push_back(lintStringTable(*read.bytes, file));
  }
  return tables;
}

std::string formatLintProblem(const StringsLintProblem& p) {
  std::string out = p.file;
  if (p.line != 0) out += ":" + std::to_string(p.line);
  if (p.column != 0) out += ":" + std::to_string(p.column);
  out += ": ";
  if (!p.key.empty()) out += p.key + ": ";
  return out + p.message;
}
