// The bundle: finding the ".app" around an executable, Info.plist value kinds, resources.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "foundation/bundle.h"
#include "test_dir.h"

using foundation::Bundle;
using foundation::Value;

namespace {

const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.marlo.live</string>
  <key>CFBundleShortVersionString</key><string>1.4.0</string>
  <key>CFBundleVersion</key><integer>42</integer>
  <key>Offset</key><integer>-7</integer>
  <key>AnalyticsEnabled</key><true/>
  <key>Ratio</key><real>0.5</real>
  <key>WholeReal</key><real>3</real>
  <key>Built</key><date>2001-01-01T00:01:00Z</date>
  <key>Blob</key><data>AAEC</data>
  <key>Hosts</key><array><string>a</string><integer>1</integer></array>
  <key>Nested</key><dict><key>MarloReleaseChannel</key><string>beta</string></dict>
</dict>
</plist>
)";

// Converts through libplist's tree form. The result is copied with its explicit length, because
// binary property lists contain zero bytes that would cut a C string short, and the copy is made
// before the library's buffer is freed.
std::string toBinary(const std::string& xml) {
  plist_t p = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &p);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(p, &bin, &len);
  std::string out(bin, len);
  std::free(bin);
  plist_free(p);
  return out;
}

// Writes info unchanged, so callers can pass binary or malformed content. The executable is empty
// because only its path matters for finding the bundle, and fr.lproj is created directly since it
// holds no file.
void makeApp(const TestDir& dir, const std::string& info) {
  dir.write("Marlo Live.app/Contents/MacOS/MarloLiveMacOS", "");
  dir.write("Marlo Live.app/Contents/Info.plist", info);
  dir.write("Marlo Live.app/Contents/Resources/models/vocals16cm17.crypt", "x");
  std::filesystem::create_directories(dir.path() / "Marlo Live.app/Contents/Resources/fr.lproj");
}

}  // namespace

TEST(Bundle, InfoPlistKeepsEveryValueKindInXmlAndBinary) {
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "xml");
    TestDir dir;
    makeApp(dir, binary ? toBinary(kInfoPlist) : std::string(kInfoPlist));
    const Bundle b = Bundle::forExecutable(dir.path() / "Marlo Live.app/Contents/MacOS/MarloLiveMacOS");
    ASSERT_TRUE(b.isApplication());
    ASSERT_NE(b.infoDictionary(), nullptr);
    EXPECT_EQ(b.identifier(), "com.marlo.live");

    struct Case {
      const char* key;
      Value expected;
    };
    // Types must match as well as values: WholeReal is written as 3 but declared real, so it stays
    // a double. Built is one minute after the property list epoch of 2001-01-01 UTC, hence 60.0
    // seconds, and the base64 text AAEC decodes to the bytes 0, 1, 2.
    const Case cases[] = {
        {"CFBundleShortVersionString", Value("1.4.0")},
        {"CFBundleVersion", Value(std::int64_t{42})},  // a numeric build stays a number
        {"Offset", Value(std::int64_t{-7})},
        {"AnalyticsEnabled", Value(true)},
        {"Ratio", Value(0.5)},
        {"WholeReal", Value(3.0)},
        {"Built", Value(foundation::Date{60.0})},
        {"Blob", Value(foundation::Data{0, 1, 2})},
        {"Hosts", Value(foundation::Array{Value("a"), Value(std::int64_t{1})})},
        {"Nested", Value(foundation::Dictionary{{"MarloReleaseChannel", Value("beta")}})},
    };
    for (const auto& c : cases) {
      const Value* v = b.infoValue(c.key);
      // Stops the test on a missing key, because the next line dereferences the pointer.
      ASSERT_NE(v, nullptr) << c.key;
      EXPECT_EQ(*v, c.expected) << c.key << " read as " << foundation::kindName(v->kind());
    }
    // Accessors do not convert: asking an integer for its string gives null rather than "42".
    EXPECT_EQ(b.infoValue("CFBundleVersion")->asString(), nullptr);
  }
}

TEST(Bundle, UnreadableInfoPlistGivesNoDictionary) {
  // One byte over the limit, the smallest size that must be refused.
  const std::string huge(foundation::kMaxPropertyListBytes + 1, ' ');
  std::string deep = "<plist><array>";
  for (int i = 0; i < 100; ++i) deep += "<array>";
  for (int i = 0; i < 100; ++i) deep += "</array>";
  deep += "</array></plist>";
  // libplist aborts when asked for a dictionary key holding a NUL; such a file must be refused.
  std::string nulKey = toBinary("<plist><dict><key>KeyXX</key><string>v</string></dict></plist>");
  // XML cannot carry a NUL, so the byte is patched in after conversion. Offset 3 is the first X,
  // and overwriting it in place keeps the key's stored length of 5 and all offsets in the file
  // valid.
  nulKey[nulKey.find("KeyXX") + 3] = '\0';
  std::string nulUtf16 = toBinary("<plist><dict><key>K\xC3\xA9y</key><string>v</string></dict></plist>");
  // The explicit length 3 is needed because the pattern starts with a zero byte; built from a
  // plain C string it would be empty and match at once.
  const auto u16 = nulUtf16.find(std::string("\0K\0", 3));
  ASSERT_NE(u16, std::string::npos);  // stored as UTF-16 because of the accent
  nulUtf16[u16 + 3] = '\0';  // the accent (00 E9) becomes 00 00
  // The top-level array is well formed but has no keys to look up. The truncated case keeps the
  // first 40 bytes and so loses the trailer at the end of the file, which a reader needs to locate
  // the objects.
  const std::pair<const char*, std::string> cases[] = {
      {"binary key holding NUL", nulKey},
      {"binary UTF-16 key holding NUL", nulUtf16},
      {"garbage", "not a plist"},
      {"top-level array", "<plist><array><string>x</string></array></plist>"},
      {"truncated binary", toBinary(kInfoPlist).substr(0, 40)},
      {"too deep", deep},
      {"oversized", huge},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TestDir dir;
    makeApp(dir, content);
    const Bundle b = Bundle::forExecutable(dir.path() / "Marlo Live.app/Contents/MacOS/MarloLiveMacOS");
    // Being an application depends on the folder layout alone, so a rejected property list does
    // not change it.
    EXPECT_TRUE(b.isApplication());
    EXPECT_EQ(b.infoDictionary(), nullptr);
    EXPECT_FALSE(b.identifier().has_value());
    EXPECT_TRUE(b.resourcePath().has_value());  // resources do not depend on the dictionary
  }
}

TEST(Bundle, LocatesTheAppAroundTheExecutableOrFallsBackToItsFolder) {
  TestDir dir;
  makeApp(dir, kInfoPlist);
  dir.write("build/bin/MarloLiveMacOS", "");
  dir.write("Other.app/MacOS/MarloLiveMacOS", "");  // no Contents level: not an application bundle

  const Bundle app = Bundle::forExecutable(dir.path() / "Marlo Live.app/Contents/MacOS/MarloLiveMacOS");
  EXPECT_EQ(app.bundlePath(), dir.path() / "Marlo Live.app");
  EXPECT_EQ(app.resourcePath(), dir.path() / "Marlo Live.app/Contents/Resources");

  // The fallback is the executable's direct parent: for the second path that is Other.app/MacOS,
  // not Other.app. Without an application around it there is no resource folder, so lookups find
  // nothing.
  for (const char* exe : {"build/bin/MarloLiveMacOS", "Other.app/MacOS/MarloLiveMacOS"}) {
    SCOPED_TRACE(exe);
    const Bundle bare = Bundle::forExecutable(dir.path() / exe);
    EXPECT_FALSE(bare.isApplication());
    EXPECT_EQ(bare.bundlePath(), (dir.path() / exe).parent_path());
    EXPECT_FALSE(bare.resourcePath().has_value());
    EXPECT_EQ(bare.infoDictionary(), nullptr);
    EXPECT_FALSE(bare.pathForResource("models", "").has_value());
  }
}

TEST(Bundle, FindsResourcesWithoutLeavingTheResourceFolder) {
  TestDir dir;
  makeApp(dir, kInfoPlist);
  // Sits beside the app, exactly three levels above Resources. The escaping lookups below
  // therefore name a file that really exists, and an empty result shows a refusal rather than a
  // miss.
  dir.write("secret.txt", "x");
  const Bundle b = Bundle::forExecutable(dir.path() / "Marlo Live.app/Contents/MacOS/MarloLiveMacOS");
  const auto res = dir.path() / "Marlo Live.app/Contents/Resources";

  EXPECT_EQ(b.pathForResource("vocals16cm17", "crypt", "models"), res / "models/vocals16cm17.crypt");
  // A directory counts as a resource too, which is how localization folders are found.
  EXPECT_EQ(b.pathForResource("fr", "lproj"), res / "fr.lproj");
  EXPECT_FALSE(b.pathForResource("es", "lproj").has_value());
  EXPECT_FALSE(b.pathForResource("secret", "txt", "../../..").has_value());
  EXPECT_FALSE(b.pathForResource("../../../secret", "txt").has_value());
  // Joining an absolute path with std::filesystem discards the folder on the left, so this form
  // needs refusing even though it contains no "..".
  EXPECT_FALSE(b.pathForResource((dir.path() / "secret").string(), "txt").has_value());

  // A localization folder opens as a flat bundle whose resources are the folder itself.
  const auto fr = Bundle::open(res / "fr.lproj");
  ASSERT_TRUE(fr.has_value());
  EXPECT_EQ(fr->resourcePath(), res / "fr.lproj");
  // A folder that does not exist gives an empty optional, not an empty bundle.
  EXPECT_FALSE(Bundle::open(res / "es.lproj").has_value());
}
