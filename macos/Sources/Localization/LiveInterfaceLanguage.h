// The interface languages, how the one in use is chosen, and the locale numbers are printed in.
//
// The interface language and the formatting locale are independent: a French interface on a
// machine with English region settings prints a decimal point. Both are read from the
// environment the way the C library reads it, since this platform keeps no other list of
// preferred languages, and both are fixed for the life of the process.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/EnumTable.h"

namespace marlo {

// The raw value ("en", "fr", "es") is the language code and the name of its folder without
// ".lproj"; rawValue(), fromRawValue() and allCases() come from the table below.
enum class LiveInterfaceLanguage {
  en,
  fr,
  es,
};

template <>
struct EnumTraits<LiveInterfaceLanguage> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveInterfaceLanguage::en, "en"},
      EnumCase{LiveInterfaceLanguage::fr, "fr"},
      EnumCase{LiveInterfaceLanguage::es, "es"},
  };
};
static_assert(enumTableIsInOrder<LiveInterfaceLanguage>());

// The first identifier whose language subtag is exactly "en", "fr" or "es"; `en` when none is.
// Identifiers may be language tags ("fr-CA", "zh-Hans-CN") or POSIX locale names
// ("fr_FR.UTF-8@euro"); those without a language ("C", "POSIX", "und", "") are skipped.
LiveInterfaceLanguage resolveLiveInterfaceLanguage(const std::vector<std::string>& preferredLanguages);

// The user's preferred languages, in order: each entry of LANGUAGE's colon-separated list,
// then LC_ALL, LC_MESSAGES and LANG; unset and empty values are left out.
std::vector<std::string> preferredLanguages(const std::map<std::string, std::string>& environment);

// The locale numbers inside texts are printed in.
class LiveFormattingLocale {
 public:
  // LC_ALL, else LC_NUMERIC, else LANG (the first that is set and not empty). "C", "POSIX",
  // their ".codeset" forms and an empty environment give the root locale.
  static LiveFormattingLocale fromEnvironment(const std::map<std::string, std::string>& environment);
  // A locale by its identifier: a tag ("fr-FR") or a POSIX name ("fr_FR.UTF-8").
  static LiveFormattingLocale named(std::string_view identifier);
  static LiveFormattingLocale root() { return LiveFormattingLocale(std::string()); }

  // The locale's canonical name, such as "fr_FR"; empty for the root locale.
  const std::string& identifier() const { return identifier_; }

  friend bool operator==(const LiveFormattingLocale&, const LiveFormattingLocale&) = default;

 private:
  explicit LiveFormattingLocale(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string identifier_;
};

}  // namespace marlo
