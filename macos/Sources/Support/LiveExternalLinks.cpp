/*
 * Builds the web addresses and the version text from a host, a language and the bundle's
 * information dictionary. Optional dictionary entries pass through one filter that trims them and
 * drops blanks, and query text is percent-encoded piece by piece before it is joined. The support
 * address is composed on each call, while the shared legal links are composed once and then kept.
 */
#include "Support/LiveExternalLinks.h"

#include <utility>

#include "Support/LiveSite.h"
#include "foundation/process_info.h"
#include "foundation/text.h"

namespace marlo {

namespace {

// Explicit ASCII ranges keep the result independent of the C locale, unlike isalnum.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Built by hand: a URL class would re-normalise the escapes (QUrl turns %7E back into ~).
std::string query(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [name, value] : items) {
    // The separator goes before each item but the first, which is recognized by the output still
    // being empty.
    if (!out.empty()) out += '&';
    out += percentEncodeQueryComponent(name);
    out += '=';
    out += percentEncodeQueryComponent(value);
  }
  return out;
}

// Plain concatenation: the path must bring its own leading "/" and is not escaped here.
std::string siteURL(std::string_view host, std::string_view path) {
  std::string out = "https://";
  out += host;
  out += path;
  return out;
}

}  // namespace

std::string percentEncodeQueryComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kHex. As
    // unsigned, 0xC3 splits into 12 and 3 and is written "%C3", so "é" becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::optional<std::string> nonemptyString(const foundation::Dictionary* info, const std::string& key) {
  const foundation::Value* value = foundation::find(info, key);
  // A missing key and a value of another kind both end up as a null text, so one test covers them.
  const std::string* text = value ? value->asString() : nullptr;
  if (!text) return std::nullopt;
  const std::string_view trimmed = foundation::trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string LiveSupportDestination::url(LiveInterfaceLanguage language, const foundation::Dictionary* info) {
  return url(language, info, liveSiteHost());
}

std::string LiveSupportDestination::url(LiveInterfaceLanguage language, const foundation::Dictionary* info,
                                        std::string_view host) {
  // French gives "/fr/support" and English "/support". The items keep the order in which they are
  // added, with "source" last whether or not version and build are present.
  std::string path = language == LiveInterfaceLanguage::en ? "" : "/" + std::string(rawValue(language));
  path += "/support";
  std::vector<std::pair<std::string, std::string>> items{{"product", "live"}, {"platform", "macos"}};
  if (auto version = nonemptyString(info, "CFBundleShortVersionString")) items.emplace_back("version", *version);
  if (auto build = nonemptyString(info, "CFBundleVersion")) items.emplace_back("build", *build);
  items.emplace_back("source", "app_menu");
  return siteURL(host, path) + "?" + query(items);
}

std::optional<std::string> LiveAppVersion::displayText(const foundation::Dictionary* info) {
  const auto version = nonemptyString(info, "CFBundleShortVersionString");
  if (!version) return std::nullopt;
  return "Marlo Live " + *version;
}

// The addresses read language_, which works because members are initialized in declaration order
// and language_ is declared first. Moving it below them in the class would break this.
LiveLegalLinks::LiveLegalLinks(const std::vector<std::string>& preferredLanguages, std::string_view host)
    : language_(rawValue(resolveLiveInterfaceLanguage(preferredLanguages))),
      terms_(siteURL(host, "/" + language_ + "/terms")),
      privacy_(siteURL(host, "/" + language_ + "/privacy")) {}

const LiveLegalLinks& LiveLegalLinks::shared() {
  static const LiveLegalLinks links(processPreferredLanguages(), liveSiteHost());
  return links;
}

std::vector<std::string> processPreferredLanguages() {
  return preferredLanguages(foundation::ProcessInfo::current().environment());
}

}  // namespace marlo
