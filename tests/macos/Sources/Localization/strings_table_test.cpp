// The strict strings-table parser: what it accepts and exactly where it stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Localization/LiveStringsTable.h"

using namespace marlo;

using namespace std::string_literals;
using ::testing::ElementsAreArray;
using ::testing::Pair;

namespace {

// Flattens the parsed entries into plain key and value pairs, in parse order and with repeated
// keys kept, so that one ElementsAreArray check covers content, count and order.
std::vector<std::pair<std::string, std::string>> pairs(const LiveStringsParse& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : p.entries) out.emplace_back(e.key, e.value);
  return out;
}

}  // namespace

TEST(StringsTable, ParsesEntriesEscapesCommentsAndByteOrderMark) {
  struct Case {
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  // Raw literals such as R"("u" = "caf\U00E9")" hand the backslash to the parser, which must
  // decode the escape itself. In the ordinary literals the compiler has already produced the
  // bytes, so the "raw" row tests plain UTF-8 passing through unchanged.
  const Case cases[] = {
      {"", {}},
      {"  /* only a comment */ // and another\n", {}},
      {R"("a" = "b";)", {{"a", "b"}}},
      {"\xEF\xBB\xBF\"a\"=\"b\";", {{"a", "b"}}},  // byte-order mark
      {"\"a\"\t=\r\n\"b\"\n;\"c\" = \"d\";", {{"a", "b"}, {"c", "d"}}},
      {R"("q" = "say \"hi\" \\ back\nslash\ttab\rcr";)", {{"q", "say \"hi\" \\ back\nslash\ttab\rcr"}}},
      {R"("u" = "caf\U00E9 \U00a0\U2026";)", {{"u", "caf\u00e9 \u00a0\u2026"}}},
      {R"("smile" = "\UD83D\UDE00";)", {{"smile", "\U0001F600"}}},  // surrogate pair
      {"\"raw\" = \"caf\u00e9 \u00b7 \U0001F600\";", {{"raw", "caf\u00e9 \u00b7 \U0001F600"}}},
      {"/* a */ \"k\" /* b */ = // c\n \"v\" /* d */ ; // e", {{"k", "v"}}},
      {"\"two\nlines\" = \"v\";", {{"two\nlines", "v"}}},
      {R"("" = "";)", {{"", ""}}},
      {R"("a" = "1"; "a" = "2";)", {{"a", "1"}, {"a", "2"}}},  // duplicates are kept, in order
  };
  for (const auto& c : cases) {
    const auto parsed = parseLiveStringsTable(c.bytes);
    // The streamed reason is evaluated only when the check fails, which means error is set, so the
    // dereference does not touch an empty error.
    EXPECT_FALSE(parsed.error) << c.bytes << ": " << parsed.error->reason;
    EXPECT_THAT(pairs(parsed), ElementsAreArray(c.entries)) << c.bytes;
  }
}

TEST(StringsTable, RefusesTheWholeTableAtTheFirstFault) {
  struct Case {
    std::string bytes;
    std::size_t line, column;
    std::string reason;
  };
  // Lines and columns count from 1. An unterminated string is reported at its opening quote
  // (column 7 in the first row), but a string cut inside an escape at the backslash (column 9 in
  // the second). A missing ';' is reported where the next token starts, or one past the end. The
  // row with two accented letters expects 13, where counting bytes would give 15. The s suffix on
  // the NUL row keeps the bytes after \0, which a plain char pointer would drop.
  const Case cases[] = {
      {"\"a\" = \"b\";\n\"c\" = \"d", 2, 7, "unterminated string"},
      {"\"a\" = \"b\\", 1, 9, "unterminated string"},
      {"\"a\" = \"b\";\n/* open", 2, 1, "unterminated comment"},
      {"\"a\" \"b\";", 1, 5, "expected '=' after the key"},
      {"\"a\" = \"b\"\n\"c\" = \"d\";", 2, 1, "expected ';' after the text"},
      {"\"a\" = \"b\"", 1, 10, "expected ';' after the text"},
      {"\"a\" = b;", 1, 7, "expected a quoted text after '='"},
      {"a = \"b\";", 1, 1, "expected a quoted key"},
      {"\"\u00e9\u00e9\" = \"b\"; x", 1, 13, "expected a quoted key"},  // columns count characters
      {"\"a\" = \"b\"; \xEF\xBB\xBF", 1, 12, "expected a quoted key"},  // a mark only at the start
      {"\"a\" = \"b\"; /", 1, 12, "expected a quoted key"},
      {"\"a\" = \"\\x\";", 1, 8, "unknown escape"},
      {"\"a\" = \"\\u00e9\";", 1, 8, "unknown escape"},
      {"\"a\" = \"\\U00G9\";", 1, 8, "expected \\U and four hex digits"},
      {"\"a\" = \"\\U00e\";", 1, 8, "expected \\U and four hex digits"},
      {"\"a\" = \"\\UDC00\";", 1, 8, "unpaired surrogate"},
      {"\"a\" = \"\\UD83Dx\";", 1, 8, "expected \\U and four hex digits"},
      {"\"a\" = \"\\UD83D\\U0041\";", 1, 8, "unpaired surrogate"},
      {"\"a\" = \"\\U0000\";", 1, 8, "NUL character"},
      {"\"a\" = \"b\0c\";"s, 1, 9, "NUL character"},
      {"\"a\" = \"b\x01\";", 1, 9, "control character in a string"},
      {"\"a\" = \"b\";\n\"c\" = \"d\xC3\x28\";", 2, 9, "invalid UTF-8"},
      {"\"a\" = \"\xC0\xAF\";", 1, 8, "invalid UTF-8"},          // overlong "/"
      {"\"a\" = \"\xED\xA0\x80\";", 1, 8, "invalid UTF-8"},      // encoded surrogate
      {"\"a\" = \"\xF4\x90\x80\x80\";", 1, 8, "invalid UTF-8"},  // above U+10FFFF
      {"\"a\" = \"\xE2\x82", 1, 8, "invalid UTF-8"},             // cut at the end
  };
  for (const auto& c : cases) {
    const auto parsed = parseLiveStringsTable(c.bytes);
    // Has to be an ASSERT, because the next checks dereference error.
    ASSERT_TRUE(parsed.error) << c.bytes;
    EXPECT_EQ(parsed.error->reason, c.reason) << c.bytes;
    EXPECT_EQ(parsed.error->line, c.line) << c.bytes;
    EXPECT_EQ(parsed.error->column, c.column) << c.bytes;
    // Nothing parsed before the fault may leak out: in the first row "a" = "b" is complete, yet
    // the result has no entries.
    EXPECT_TRUE(parsed.entries.empty()) << c.bytes;
  }
}

// The parser keeps both "a" entries; the lookup table merges them. Three entries therefore give a
// size of 2, and "a" reads "2". A key that is absent gives a null pointer.
TEST(StringsTable, LaterDuplicateWinsInTheLookupTable) {
  const LiveStringsTable table(parseLiveStringsTable(R"("a" = "1"; "b" = "x"; "a" = "2";)").entries);
  EXPECT_EQ(table.size(), 2u);
  ASSERT_NE(table.find("a"), nullptr);
  EXPECT_EQ(*table.find("a"), "2");
  EXPECT_EQ(table.find("c"), nullptr);
}
