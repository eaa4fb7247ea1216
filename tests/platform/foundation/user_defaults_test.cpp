// User defaults: kinds survive a round trip through the file, typed getters refuse other kinds,
// and the file is read leniently but safely.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/user_defaults.h"
#include "test_dir.h"

using foundation::Dictionary;
using foundation::UserDefaults;
using foundation::Value;

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(UserDefaults, EveryKindSurvivesAReopen) {
  TestDir dir;
  const auto file = dir.path() / "nested" / "com.marlo.live.json";  // folder made on first write
  const Dictionary learning{{"v1:medium:1:44100", Value("chunk16X")}, {"odd", Value(std::int64_t{3})}};
  const std::vector<std::pair<std::string, Value>> values = {
      {"com.marlo.live.separation-type", Value("karaoke")},
      {"com.marlo.live.setup.completed.v1", Value(true)},
      {"com.marlo.live.chunk-learning-revision", Value(std::int64_t{-9007199254740993})},
      {"gain", Value(0.75)},
      {"whole-real", Value(2.0)},  // must come back a real, not an integer
      {"com.marlo.live.visible-mixer-controls", Value(std::vector<std::string>{"master", "vocals"})},
      {"empty-list", Value(foundation::Array{})},
      {"com.marlo.live.chunk-learning", Value(learning)},
      {"unicode", Value("\xC3\xA9t\xC3\xA9 \xE2\x99\xAA")},
  };
  {
    auto d = UserDefaults::atPath(file);
    for (const auto& [k, v] : values) ASSERT_TRUE(d->set(k, v)) << k;
    EXPECT_TRUE(d->lastWriteSucceeded());
  }
  auto reopened = UserDefaults::atPath(file);
  for (const auto& [k, v] : values) {
    const auto got = reopened->object(k);
    ASSERT_TRUE(got.has_value()) << k;
    EXPECT_EQ(*got, v) << k << " came back as " << foundation::kindName(got->kind());
  }
  reopened->remove("gain");
  EXPECT_FALSE(UserDefaults::atPath(file)->object("gain").has_value());
}

TEST(UserDefaults, TypedGettersReturnNothingForAnotherKind) {
  auto d = UserDefaults::inMemory();
  d->set("s", Value("true"));
  d->set("b", Value(true));
  d->set("i", Value(std::int64_t{1}));
  d->set("r", Value(1.0));
  d->set("strings", Value(std::vector<std::string>{"a", "b"}));
  d->set("mixed", Value(foundation::Array{Value("a"), Value(std::int64_t{2})}));
  d->set("dict", Value(Dictionary{{"k", Value("v")}}));

  struct Case {
    const char* key;
    bool string, boolean, integer, real, stringArray, dictionary;
  };
  const Case cases[] = {
      {"s", true, false, false, false, false, false},      {"b", false, true, false, false, false, false},
      {"i", false, false, true, false, false, false},      {"r", false, false, false, true, false, false},
      {"strings", false, false, false, false, true, false}, {"mixed", false, false, false, false, false, false},
      {"dict", false, false, false, false, false, true},   {"absent", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(d->string(c.key).has_value(), c.string);
    EXPECT_EQ(d->boolean(c.key).has_value(), c.boolean);
    EXPECT_EQ(d->integer(c.key).has_value(), c.integer);
    EXPECT_EQ(d->real(c.key).has_value(), c.real);
    EXPECT_EQ(d->stringArray(c.key).has_value(), c.stringArray);
    EXPECT_EQ(d->dictionary(c.key).has_value(), c.dictionary);
  }
  EXPECT_EQ(d->stringArray("strings"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->integer("i"), 1);
}

TEST(UserDefaults, RefusesValuesTheFileCannotHold) {
  auto d = UserDefaults::inMemory();
  EXPECT_FALSE(d->set("date", Value(foundation::Date{1.0})));
  EXPECT_FALSE(d->set("nested-data", Value(Dictionary{{"x", Value(foundation::Data{1, 2})}})));
  EXPECT_FALSE(d->object("date").has_value());
  EXPECT_FALSE(d->object("nested-data").has_value());
}

TEST(UserDefaults, ReadsForeignFilesLenientlyAndMovesBrokenOnesAside) {
  struct Case {
    const char* name;
    std::string content;
    bool keepsFile;                // parsed, so the file stays where it is
    std::vector<std::string> keys;  // keys present after loading
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"null entries dropped", R"({"a":null,"b":"x","c":[1,null,"y"],"big":18446744073709551615})", true, {"b", "big", "c"}},
      {"not json", "{\"a\":", false, {}},
      {"top level array", "[1,2]", false, {}},
      {"too deep", "{\"a\":" + deep + "}", false, {}},
      {"invalid utf-8", "{\"a\":\"\xFF\"}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const auto file = dir.write("d.json", c.content);
    auto d = UserDefaults::atPath(file);
    std::vector<std::string> keys;
    for (const auto& [k, v] : d->snapshot()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(std::filesystem::exists(file), c.keepsFile);
    EXPECT_EQ(std::filesystem::exists(file.string() + ".corrupt"), !c.keepsFile);
    if (!c.keepsFile) {
      EXPECT_EQ(slurp(file.string() + ".corrupt"), c.content);  // the broken bytes are kept
      d->set("k", Value("v"));
      EXPECT_EQ(UserDefaults::atPath(file)->string("k"), "v");
    }
  }
  // The value above INT64_MAX is kept as a real rather than wrapped into a negative integer.
  TestDir dir;
  auto d = UserDefaults::atPath(dir.write("d.json", R"({"big":18446744073709551615,"c":[1,null,"y"]})"));
  EXPECT_FALSE(d->integer("big").has_value());
  EXPECT_DOUBLE_EQ(d->real("big").value_or(0), 18446744073709551615.0);
  EXPECT_EQ(d->object("c"), Value(foundation::Array{Value(std::int64_t{1}), Value("y")}));
}

TEST(UserDefaults, StandardPathFollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
  EXPECT_EQ(UserDefaults::standardPath("com.marlo.live"), std::filesystem::path("/tmp/xdg-test/marlo-live/com.marlo.live.json"));
  EXPECT_EQ(UserDefaults::standardPath("../evil/id"), std::filesystem::path("/tmp/xdg-test/marlo-live/_.._evil_id.json"));
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // relative: ignored, falls back to ~/.config
  const auto fallback = UserDefaults::standardPath("com.marlo.live");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->parent_path().parent_path().filename(), ".config");
  if (saved) ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(UserDefaults, FileIsAPlainJsonObject) {
  TestDir dir;
  const auto file = dir.path() / "d.json";
  auto d = UserDefaults::atPath(file);
  d->set("com.marlo.live.chunk-selection", Value("manual:chunk8X"));
  d->set("n", Value(std::int64_t{4}));
  const auto parsed = foundation::parseDefaultsJson(slurp(file));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read, std::filesystem::perms::none);
}
