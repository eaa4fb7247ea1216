// Choosing the interface language and the formatting locale from the environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Localization/LiveInterfaceLanguage.h"

using namespace marlo;

using ::testing::ElementsAre;

TEST(InterfaceLanguage, FirstSupportedLanguageWins) {
  using L = LiveInterfaceLanguage;
  struct Case {
    std::vector<std::string> preferred;
    LiveInterfaceLanguage expected;
  };
  // List order decides, not closeness of match: German is skipped, then "es-MX" matches on its
  // language part before "fr-FR" is looked at. English is the answer when nothing matches, but it
  // is also a match in its own right, so "en-GB" beats a later "fr".
  const Case cases[] = {
      {{"pt-BR", "fr-CA"}, L::fr},
      {{"de-DE", "es-MX", "fr-FR"}, L::es},
      {{"pt-BR"}, L::en},
      {{}, L::en},
      {{"fr_FR.UTF-8@euro"}, L::fr},  // POSIX names, as LANG holds them
      {{"de_DE.UTF-8", "es_ES.ISO-8859-1"}, L::es},
      {{"C", "POSIX", "C.UTF-8", "fr"}, L::fr},  // no language: skipped
      {{"", "und", "es"}, L::es},
      {{"zh-Hans-CN", "fr"}, L::fr},
      {{"FR-ca"}, L::fr},
      {{"frr", "es"}, L::es},  // the subtag must be exactly "fr" (frr is North Frisian)
      {{"fra-FR"}, L::fr},      // ICU reads the three-letter code as fr
      {{"en-GB", "fr"}, L::en},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& p : c.preferred) shown += p + " ";
    EXPECT_EQ(resolveLiveInterfaceLanguage(c.preferred), c.expected) << shown;
  }
}

TEST(InterfaceLanguage, PreferredLanguagesFollowTheCLibraryOrder) {
  // LANGUAGE is split at colons and the empty item in "es::de" is dropped. The empty LC_ALL adds
  // nothing, so LC_MESSAGES comes next and LANG last.
  const std::map<std::string, std::string> env = {
      {"LANGUAGE", "fr_CA:es::de"}, {"LC_ALL", ""}, {"LC_MESSAGES", "pt_BR.UTF-8"}, {"LANG", "en_US.UTF-8"}};
  EXPECT_THAT(preferredLanguages(env), ElementsAre("fr_CA", "es", "de", "pt_BR.UTF-8", "en_US.UTF-8"));
  // A set LC_ALL goes ahead of LANG but doesn't remove it from the list.
  EXPECT_THAT(preferredLanguages({{"LC_ALL", "es_MX"}, {"LANG", "fr_FR"}}), ElementsAre("es_MX", "fr_FR"));
  EXPECT_TRUE(preferredLanguages({}).empty());
  EXPECT_EQ(resolveLiveInterfaceLanguage(preferredLanguages({{"LANGUAGE", "de:es"}, {"LANG", "fr_FR"}})),
            LiveInterfaceLanguage::es);
}

TEST(InterfaceLanguage, FormattingLocaleIsIndependentOfTheInterfaceLanguage) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // The first non-empty value among LC_ALL, LC_NUMERIC and LANG decides, and LANGUAGE has no say.
  // Encoding and modifier are cut off, so "de_DE.UTF-8@euro" becomes "de_DE". C and POSIX end the
  // search with an empty identifier instead of passing it on to the next variable.
  const Case cases[] = {
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_NUMERIC", "de_DE"}, {"LANG", "en_US"}}, "fr_FR"},
      {{{"LC_NUMERIC", "de_DE.UTF-8@euro"}, {"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr"}}, "de_DE"},
      {{{"LC_ALL", ""}, {"LC_NUMERIC", ""}, {"LANG", "es_MX.UTF-8"}}, "es_MX"},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LC_ALL", "POSIX"}, {"LANG", "fr_FR"}}, ""},  // LC_ALL wins even when it is C
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveFormattingLocale::fromEnvironment(c.env).identifier(), c.expected);
  EXPECT_EQ(LiveFormattingLocale::named("fr-CA").identifier(), "fr_CA");
  // A name given directly keeps its "@" keywords, unlike the modifier of an environment value.
  EXPECT_EQ(LiveFormattingLocale::named("fr_FR@currency=EUR").identifier(), "fr_FR@currency=EUR");
}
