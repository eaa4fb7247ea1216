// Unicode text helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/text.h"
#include "foundation/type_name.h"

using namespace std::string_literals;
using ::testing::ElementsAre;

TEST(Text, SplitsAtEveryLineBreakOnce) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},          // CR LF is one break
      {"a\n\rb", {"a", "", "b"}},      // LF CR is two
      {"a\rb\vc\fd", {"a", "b", "c", "d"}},
      {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"a\n", {"a", ""}},
      {"", {""}},
      {"caf\u00e9 \u2027 x", {"caf\u00e9 \u2027 x"}},  // U+2027 is not a break
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto v : foundation::splitLines(c.text)) got.emplace_back(v);
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

TEST(Text, ChecksAndRepairsUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string repaired;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\u00e9 \U0001F600", true, "caf\u00e9 \U0001F600"},
      {"a\xff" "b", false, "a\uFFFDb"},
      {"\xC0\x80", false, "\uFFFD\uFFFD"},            // overlong NUL
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"x\xE2\x82", false, "x\uFFFD"},                // cut mid-character: one maximal subpart
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foundation::isValidUtf8(c.bytes), c.valid) << c.repaired;
    EXPECT_EQ(foundation::replacingInvalidUtf8(c.bytes), c.repaired);
  }
  EXPECT_EQ(foundation::encodeUtf8(foundation::decodeUtf8("a\xff\u00e9")), "a\uFFFD\u00e9");
  EXPECT_EQ(foundation::encodeUtf8(std::u32string{U'a', char32_t(0xD800), char32_t(0x110000)}), "a\uFFFD\uFFFD");
}

TEST(Text, ContainsIgnoringCase) {
  struct Case {
    const char* haystack;
    const char* needle;
    const char* locale;
    bool contains;
  };
  const Case cases[] = {
      {"Jo's AirPods Pro", "airpods", "en_US", true},
      {"Built-in Output", "airpods", "en_US", false},
      {"STRASSE", "stra\u00dfe", "de_DE", true},  // full folding: ß is ss
      {"\u0130stanbul", "istanbul", "tr_TR", true},
      {"\u0130stanbul", "istanbul", "en_US", false},  // İ folds to i + combining dot
      {"anything", "", "en_US", true},
      {"bad \xff bytes", "BYTES", "en_US", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(foundation::containsCaseInsensitive(c.haystack, c.needle, c.locale), c.contains) << c.haystack << " / " << c.needle;
}

TEST(Text, CutsAtGraphemeClusters) {
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "e\u0301";
  const std::string cut = foundation::graphemePrefix(accented, 80);
  EXPECT_EQ(foundation::graphemeCount(cut), 80u);
  EXPECT_EQ(foundation::decodeUtf8(cut).size(), 160u);

  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster
  EXPECT_EQ(foundation::graphemeCount(family + family), 2u);
  EXPECT_EQ(foundation::graphemePrefix(family + "x", 1), family);
  EXPECT_EQ(foundation::graphemePrefix("ab\xff", 5), "ab\uFFFD");
  EXPECT_EQ(foundation::graphemePrefix("abc", 0), "");
  EXPECT_EQ(foundation::graphemeCount(""), 0u);
}

TEST(Text, ClassifiesTrimsAndLowers) {
  EXPECT_TRUE(foundation::isLetterMarkOrNumber(U'a'));
  EXPECT_TRUE(foundation::isLetterMarkOrNumber(0x0301));  // combining acute
  EXPECT_TRUE(foundation::isLetterMarkOrNumber(0x0663));  // Arabic-Indic three
  for (char32_t c : {U'-', U' ', U'_', char32_t(0x1F600), char32_t(0x110000)})
    EXPECT_FALSE(foundation::isLetterMarkOrNumber(c)) << static_cast<unsigned>(c);

  EXPECT_EQ(foundation::trimSpacesAndTabs("\t\u00a0 KEY = v \u3000\t"), "KEY = v");
  EXPECT_EQ(foundation::trimSpacesAndTabs("\n x \n"), "\n x \n");
  EXPECT_EQ(foundation::trimWhitespaceAndNewlines("\n\t 1.2.3\r\n"), "1.2.3");
  EXPECT_EQ(foundation::trimWhitespaceAndNewlines(" \n "), "");

  EXPECT_EQ(foundation::lowercasedRoot("\u00c9COLE Ii"), "\u00e9cole ii");  // root: I is i, not dotless
}

namespace demo {
struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};
}  // namespace demo

TEST(TypeName, DemanglesStaticAndDynamicTypes) {
  EXPECT_EQ(foundation::typeNameOf<demo::Derived>(), "demo::Derived");
  const demo::Derived d;
  const demo::Base& b = d;
  EXPECT_EQ(foundation::dynamicTypeNameOf(b), "demo::Derived");
}
