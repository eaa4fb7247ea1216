// Addresses on the product's site and the version line: encoding, the support query, the
// language rules and the host check. Pure tables, on the host "site.example".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Support/LiveExternalLinks.h"
#include "Support/LiveOperationalDestinations.h"
#include "Support/LiveSite.h"

namespace marlo {
namespace {

using foundation::Dictionary;
using foundation::Value;

// Passed explicitly in the table tests, so their expected addresses do not depend on the host that
// liveSiteHost() returns.
constexpr const char* kHost = "site.example";

// Works byte by byte with upper-case hex digits: é is two bytes and becomes %C3%A9. A space
// becomes %20, not "+". The row with 0xFF guards against a signed char being widened to a negative
// number, and its explicit length keeps the leading NUL.
TEST(ExternalLinks, PercentEncodingKeepsOnlyTheUnreservedBytes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a b+&/~-._", "a%20b%2B%26%2F~-._"},
      {"\xC3\xA9", "%C3%A9"},  // é as UTF-8
      {"AZaz09", "AZaz09"},
      {"=?#%", "%3D%3F%23%25"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percentEncodeQueryComponent(c.in), c.out) << c.in;
}

TEST(ExternalLinks, SupportPageQueryAndVersionText) {
  struct Case {
    const char* name;
    LiveInterfaceLanguage language;
    Dictionary info;
    std::string url;
    std::optional<std::string> versionText;
  };
  // Text values are trimmed, and a blank one drops its parameter instead of leaving "build="
  // behind. Numbers are not converted to text, so 2 and 2.5 count as no version at all. French and
  // Spanish add a path segment here, English does not.
  const std::vector<Case> cases = {
      {"English with version and build", LiveInterfaceLanguage::en,
       {{"CFBundleShortVersionString", Value("1.4.0")}, {"CFBundleVersion", Value("120")}},
       "https://site.example/support?product=live&platform=macos&version=1.4.0&build=120&source=app_menu",
       "Marlo Live 1.4.0"},
      {"trimmed", LiveInterfaceLanguage::en,
       {{"CFBundleShortVersionString", Value(" 2.1\n")}, {"CFBundleVersion", Value("\t7 ")}},
       "https://site.example/support?product=live&platform=macos&version=2.1&build=7&source=app_menu",
       "Marlo Live 2.1"},
      {"numeric version, blank build", LiveInterfaceLanguage::fr,
       {{"CFBundleShortVersionString", Value(std::int64_t{2})}, {"CFBundleVersion", Value(" \n")}},
       "https://site.example/fr/support?product=live&platform=macos&source=app_menu", std::nullopt},
      {"encoded values", LiveInterfaceLanguage::es,
       {{"CFBundleShortVersionString", Value("a b+&/~-._")}, {"CFBundleVersion", Value("\xC3\xA9")}},
       "https://site.example/es/support?product=live&platform=macos&version=a%20b%2B%26%2F~-._&build=%C3%A9&source=app_menu",
       "Marlo Live a b+&/~-._"},
      {"real number version", LiveInterfaceLanguage::en, {{"CFBundleShortVersionString", Value(2.5)}},
       "https://site.example/support?product=live&platform=macos&source=app_menu", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LiveSupportDestination::url(c.language, &c.info, kHost), c.url);
    // The display text takes the trimmed version as it is: "a b+&/~-._" appears unencoded here
    // although the address above encodes it.
    EXPECT_EQ(LiveAppVersion::displayText(&c.info), c.versionText);
  }
  // A null dictionary is accepted and gives the same address as one without usable values.
  EXPECT_EQ(LiveSupportDestination::url(LiveInterfaceLanguage::en, nullptr, kHost),
            "https://site.example/support?product=live&platform=macos&source=app_menu");
  EXPECT_EQ(LiveAppVersion::displayText(nullptr), std::nullopt);
}

TEST(ExternalLinks, LanguagesOfTheLegalAndDownloadPages) {
  struct Case {
    std::vector<std::string> preferred;
    std::string code;
  };
  // The first supported language in the list wins, and unsupported ones are passed over: "de" is
  // skipped and "fr_FR.UTF-8" gives "fr". Region and encoding are ignored, and with no match the
  // result is "en". Unlike the support page, these addresses carry the code for English too.
  const std::vector<Case> cases = {
      {{"es-MX", "fr"}, "es"}, {{"de", "fr_FR.UTF-8"}, "fr"}, {{"de", "ja"}, "en"}, {{}, "en"}, {{"en-GB"}, "en"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const LiveLegalLinks legal(c.preferred, kHost);
    EXPECT_EQ(legal.language(), c.code);
    EXPECT_EQ(legal.terms(), "https://site.example/" + c.code + "/terms");
    EXPECT_EQ(legal.privacy(), "https://site.example/" + c.code + "/privacy");
    EXPECT_EQ(LiveOperationalDestinations(c.preferred, kHost).latestDownload(),
              "https://site.example/" + c.code + "/live/download");
  }
}

// The process's objects resolve once: a later change of the preferred languages changes nothing.
TEST(ExternalLinks, SharedLinksKeepTheLanguageOfTheirFirstUse) {
  ::setenv("LANGUAGE", "es:fr", 1);
  // Has to be the first use of the shared objects in this process: an earlier one would already
  // have fixed the language, and the setting made just above would have no effect.
  const std::string terms = LiveLegalLinks::shared().terms();
  const std::string download = LiveOperationalDestinations::shared().latestDownload();
  EXPECT_EQ(terms, "https://" + std::string(liveSiteHost()) + "/es/terms");
  EXPECT_EQ(download, "https://" + std::string(liveSiteHost()) + "/es/live/download");
  ::setenv("LANGUAGE", "fr", 1);
  // The variable now prefers French, yet the results must still be those taken under "es:fr".
  EXPECT_EQ(LiveLegalLinks::shared().terms(), terms);
  EXPECT_EQ(LiveLegalLinks::shared().language(), "es");
  EXPECT_EQ(LiveOperationalDestinations::shared().latestDownload(), download);
}

TEST(ExternalLinks, OnlyPlainHostNamesAreSites) {
  // A label may have up to 63 characters; the list below holds the same name with 64, just past
  // the limit. A single label without a dot is accepted, and so are capitals.
  const std::vector<std::string> good = {"marlo-live.example", "a.b.c", "x", "xn--bcher-kva.example",
                                         "A1.example", std::string(63, 'a') + ".example"};
  // Each entry breaks one rule: an empty name, a scheme, path, port, user or query, an empty label
  // at the start, middle or end, a hyphen at the edge of a label, a space, a non-ASCII letter, and
  // a label that is too long.
  const std::vector<std::string> bad = {"",
                                        "https://site.example",
                                        "site.example/path",
                                        "site.example:443",
                                        "user@site.example",
                                        "site.example.",
                                        ".site.example",
                                        "site..example",
                                        "-site.example",
                                        "site-.example",
                                        "site example",
                                        "site.example?x",
                                        "s\xC3\xAFte.example",
                                        std::string(64, 'a') + ".example"};
  for (const auto& host : good) EXPECT_TRUE(isPlainHostName(host)) << host;
  for (const auto& host : bad) EXPECT_FALSE(isPlainHostName(host)) << host;
  EXPECT_TRUE(isPlainHostName(liveSiteHost()));
}

}  // namespace
}  // namespace marlo
