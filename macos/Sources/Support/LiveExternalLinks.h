// Addresses on the product's web site and the version line, all pure:
//
//   support   https://HOST[/fr|/es]/support?product=live&platform=macos[&version=V][&build=B]&source=app_menu
//             (English has no language segment; V and B are CFBundleShortVersionString and
//             CFBundleVersion when they are non-empty strings after trimming)
//   terms     https://HOST/{en|fr|es}/terms
//   privacy   https://HOST/{en|fr|es}/privacy
//   download  https://HOST/{en|fr|es}/live/download
//
// "platform=macos" stays as the site's product key: the pages are shared with the other builds
// of the application and know no other value.
//
// The legal links and the download page keep the interface language of their first use for the
// life of the process (the shared() objects, made once, safe against concurrent first use);
// tests build their own from the preferred languages they choose. The support page follows the
// language its caller passes each time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Localization/LiveInterfaceLanguage.h"
#include "foundation/value.h"

namespace marlo {

// Percent-encodes every UTF-8 byte except A-Z a-z 0-9 - . _ ~, with upper-case hex digits.
std::string percentEncodeQueryComponent(std::string_view text);

// The value of `key` when it is a string whose trimmed form (whitespace and line breaks off
// both ends) is not empty; nothing for a missing key, another kind of value or blank text.
std::optional<std::string> nonemptyString(const foundation::Dictionary* info, const std::string& key);

struct LiveSupportDestination {
  // `info` is the bundle's information dictionary (may be null).
  static std::string url(LiveInterfaceLanguage language, const foundation::Dictionary* info);
  static std::string url(LiveInterfaceLanguage language, const foundation::Dictionary* info, std::string_view host);
};

struct LiveAppVersion {
  // "Marlo Live " and the trimmed CFBundleShortVersionString; nothing unless it is a non-empty
  // string.
  static std::optional<std::string> displayText(const foundation::Dictionary* info);
};

class LiveLegalLinks {
 public:
  LiveLegalLinks(const std::vector<std::string>& preferredLanguages, std::string_view host);
  // Resolved from the process's preferred languages on first use, on the configured host.
  static const LiveLegalLinks& shared();

  const std::string& language() const { return language_; }  // "en", "fr" or "es"
  const std::string& terms() const { return terms_; }
  const std::string& privacy() const { return privacy_; }

 private:
  std::string language_;
  std::string terms_;
  std::string privacy_;
};

// The process's preferred languages, read from its environment.
std::vector<std::string> processPreferredLanguages();

}  // namespace marlo
