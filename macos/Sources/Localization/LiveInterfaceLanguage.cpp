#include "Localization/LiveInterfaceLanguage.h"

#include <unicode/locid.h>

namespace marlo {

namespace {

std::optional<std::string> nonEmpty(const std::map<std::string, std::string>& environment, const char* name) {
  const auto it = environment.find(name);
  if (it == environment.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// "C", "POSIX" and "C.UTF-8" name the C library's own locale, which has no language.
bool isCLocale(std::string_view identifier) {
  const std::string_view base = identifier.substr(0, identifier.find_first_of(".@"));
  return base == "C" || base == "POSIX";
}

}  // namespace

LiveInterfaceLanguage resolveLiveInterfaceLanguage(const std::vector<std::string>& preferredLanguages) {
  for (const auto& identifier : preferredLanguages) {
    if (identifier.empty() || isCLocale(identifier)) continue;
    // The plain constructor reads both tags and POSIX names (Locale::forLanguageTag refuses
    // "fr_FR.UTF-8@euro"); it lower-cases the language and leaves it empty when there is none.
    const icu::Locale locale(identifier.c_str());
    if (locale.isBogus()) continue;
    if (const auto language = fromRawValue<LiveInterfaceLanguage>(locale.getLanguage())) return *language;
  }
  return LiveInterfaceLanguage::en;
}

std::vector<std::string> preferredLanguages(const std::map<std::string, std::string>& environment) {
  std::vector<std::string> out;
  if (const auto list = nonEmpty(environment, "LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view item = rest.substr(0, colon);
      if (!item.empty()) out.emplace_back(item);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const auto value = nonEmpty(environment, name)) out.push_back(*value);
  return out;
}

LiveFormattingLocale LiveFormattingLocale::fromEnvironment(const std::map<std::string, std::string>& environment) {
  for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"})
    if (const auto value = nonEmpty(environment, name)) return named(*value);
  return root();
}

LiveFormattingLocale LiveFormattingLocale::named(std::string_view identifier) {
  if (identifier.empty() || isCLocale(identifier)) return root();
  // A POSIX name's codeset (".UTF-8") and modifier ("@euro") say nothing about how numbers
  // print, and ICU would keep them in the name; ICU keywords ("@numbers=arab") do and stay.
  std::string id(identifier.substr(0, identifier.find('.')));
  if (const auto at = id.find('@'); at != std::string::npos && id.find('=', at) == std::string::npos) id.resize(at);
  const icu::Locale locale(id.c_str());
  if (locale.isBogus() || locale.getLanguage()[0] == '\0') return root();
  return LiveFormattingLocale(locale.getName());
}

}  // namespace marlo
