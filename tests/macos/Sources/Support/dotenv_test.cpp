/*
 * Checks parseDotEnv on raw bytes, without touching the file system. Each table row gives a whole
 * input and the assignments expected from it, compared in order, so repeated keys and their
 * sequence count. Invalid UTF-8 at any point must leave the result empty, even when valid lines
 * come before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/DotEnv.h"

namespace marlo {
namespace {

using ::testing::ElementsAreArray;
using A = DotEnvAssignment;

TEST(DotEnvTest, ParseTable) {
  // The input is a std::string so that a row can contain a NUL; that row passes its length, 5,
  // because a plain literal would end at the NUL. Spaces go before quotes: "A=  'x'  " is first
  // trimmed to 'x' and then loses its quotes. A lone quote has no partner and stays.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<A> expected;
  } rows[] = {
      {"plain", "A=1", {{"A", "1"}}},
      {"spaces and tabs around key and value", " \tA \t=\t 1 \t", {{"A", "1"}}},
      {"Unicode space separators trimmed", "\u00a0A\u3000=\u2003x\u00a0", {{"A", "x"}}},
      {"inner spaces kept", "A = x  y", {{"A", "x  y"}}},
      {"double quotes stripped", "A=\"x y\"", {{"A", "x y"}}},
      {"single quotes stripped", "A='x'", {{"A", "x"}}},
      {"empty quoted value", "A=\"\"", {{"A", ""}}},
      {"lone quote kept", "A=\"", {{"A", "\""}}},
      {"lone single quote kept", "A='", {{"A", "'"}}},
      {"mismatched quotes kept", "A=\"x'", {{"A", "\"x'"}}},
      {"only one pair stripped", "A=\"\"x\"\"", {{"A", "\"x\""}}},
      {"quotes inside spaces", "A=  'x'  ", {{"A", "x"}}},
      {"no unescaping", "A=\"a\\nb\"", {{"A", "a\\nb"}}},
      {"further = belong to the value", "A=b=c", {{"A", "b=c"}}},
      {"# in a value is text", "A=x # not a comment", {{"A", "x # not a comment"}}},
      {"comment lines", "# A=1\n   # B=2\n\t#C=3", {}},
      {"lines without =, blank lines", "A\n   \n\n\t\nB", {}},
      {"empty value", "A=", {{"A", ""}}},
      {"empty key", "=v", {{"", "v"}}},
      {"export is no keyword", "export A=1", {{"export A", "1"}}},
      {"repeated keys kept in order", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"UTF-8 text", "CLÉ=välue", {{"CLÉ", "välue"}}},
      {"every line separator",
       "A=1\nB=2\vC=3\fD=4\rE=5\r\nF=6\u0085G=7\u2028H=8\u2029I=9",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}, {"F", "6"}, {"G", "7"}, {"H", "8"}, {"I", "9"}}},
      {"CR LF is one break", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"not UTF-8: whole file skipped", "A=1\nB=\xff\n", {}},
      {"overlong form: skipped", "A=1\n\xc0\xaf", {}},
      {"surrogate: skipped", "A=\xed\xa0\x80", {}},
      {"truncated sequence: skipped", "A=1\nB=\xe2\x80", {}},
      {"empty file", "", {}},
      {"NUL is text", std::string("A=x\0y", 5), {{"A", std::string("x\0y", 3)}}},
  };
  // The row name is added to a failure, as the inputs often hold characters that do not print.
  for (const auto& row : rows) EXPECT_THAT(parseDotEnv(row.bytes), ElementsAreArray(row.expected)) << row.name;
}

}  // namespace
}  // namespace marlo
