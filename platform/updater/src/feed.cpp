/*
 * Turns the raw bytes of an update feed and its separate signature into a version and a release
 * page URL, or into a failure with a reason. readFeed applies size limits, base64 decoding and the
 * Ed25519 check before it hands the feed to parseFeed, so the order of its steps decides what
 * reaches the JSON parser. feedConfiguration prepares a check from the information dictionary
 * under the same URL and version rules as the feed. No state is kept between calls, and bad input
 * is reported through return values.
 */
#include "updater/feed.h"

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "net/url.h"

namespace updater {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII without spaces: what a URL in the feed or the information dictionary may hold.
bool isPlainUrlText(std::string_view url) {
  if (url.empty()) return false;
  for (const char c : url) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they meet the
    // first test, as large ones the second.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// decodeBase64 refuses whitespace, so readFeed trims first: a 64-byte signature is 88 characters,
// and a final newline would make it 89, which is not a multiple of four.
std::string_view trimAsciiWhitespace(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

FeedFailure malformed(std::string reason) { return {FeedError::malformed, std::move(reason)}; }

}  // namespace

// Keeps the text as written beside the numbers. Empty input, a leading, trailing or doubled dot, a
// sign or a suffix such as "-beta" gives nullopt.
std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  v.text_ = std::string(text);
  std::size_t digits = 0;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The loop runs one step past the end so that the last component is stored by the same branch
    // as the others. The size test must come first because there is no character to read at that
    // step. "1.20" stores 1 at the dot and 20 at the end.
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || v.components_.size() == kMaxVersionComponents) return std::nullopt;
      v.components_.push_back(value);
      digits = 0;
      value = 0;
      continue;
    }
    if (!isDigit(text[i]) || ++digits > kMaxVersionComponentDigits) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');  // nine digits fit in 32 bits
  }
  return v;
}

// Missing components count as zero, so 1.2 equals 1.2.0. Components compare as numbers, not text:
// 1.10 is newer than 1.9.
std::strong_ordering Version::operator<=>(const Version& other) const {
  const std::size_t n = std::max(components_.size(), other.components_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = i < components_.size() ? components_[i] : 0;
    const std::uint32_t b = i < other.components_.size() ? other.components_[i] : 0;
    if (a != b) return a <=> b;
  }
  return std::strong_ordering::equal;
}

// Strict decoding: the length must be a multiple of four and '=' may stand only in the last two
// places of the final group. Empty text gives an empty vector, not a failure, so callers must
// check the length they need.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after '='
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, with padding as zeros. "TQ==" gives 19 and 16, so bits is
    // 0x4D0000 and the single byte 0x4D comes out. "TR==" gives 0x4D1000 and is refused, since
    // otherwise two texts would decode to the same byte.
    const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Canonical form only: the bits the padding leaves unused must be zero.
    if ((padding == 1 && (bits & 0xFF) != 0) || (padding == 2 && (bits & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

std::optional<PublicKey> decodePublicKey(std::string_view base64) {
  const auto bytes = decodeBase64(base64);
  // The exact size is required before the copy, which would run past the end of the fixed-size key
  // on longer input.
  if (!bytes || bytes->size() != PublicKey().size()) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool verifySignature(std::string_view message, const Signature& signature, const PublicKey& key) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL verifies it in one
  // call over the whole message, not in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match. Errors may be negative, so the result must not be used as a plain truth
  // value.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

const char* feedErrorName(FeedError error) noexcept {
  switch (error) {
    case FeedError::badSignature: return "bad-signature";
    case FeedError::malformed: return "malformed";
  }
  return "malformed";
}

bool isAcceptableReleasePage(std::string_view url) {
  // Spelled out in full: parsers differ on "https:/host", "https:///host" and backslashes, and
  // the browser that opens the page must see the same host as this check.
  constexpr std::string_view kPrefix = "https://";
  if (!isPlainUrlText(url) || url.substr(0, kPrefix.size()) != kPrefix || url.size() == kPrefix.size() ||
      url[kPrefix.size()] == '/' || url.find('\\') != std::string_view::npos) {
    return false;
  }
  const auto parts = net::parseUrl(url);
  // An '@' is refused anywhere in the text, so a URL with one in its path or query fails even when
  // the parsed user is empty.
  return parts && parts->scheme == "https" && !parts->host.empty() && parts->user.empty() && parts->password.empty() &&
         url.find('@') == std::string_view::npos;
}

FeedReadResult readFeed(std::string_view feed, std::string_view signatureFile, const PublicKey& key) {
  if (feed.size() > kMaxFeedBytes) return malformed("the feed is larger than " + std::to_string(kMaxFeedBytes) + " bytes");
  if (signatureFile.size() > kMaxSignatureFileBytes) return FeedFailure{FeedError::badSignature, "the signature file is too large"};
  const auto bytes = decodeBase64(trimAsciiWhitespace(signatureFile));
  if (!bytes || bytes->size() != Signature().size()) {
    return FeedFailure{FeedError::badSignature, "the signature is not 64 bytes of base64"};
  }
  Signature signature;
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  // The signature covers the exact bytes of the feed, so even a changed line ending fails here.
  // Parsing comes after this test and must stay there.
  if (!verifySignature(feed, signature, key)) return FeedFailure{FeedError::badSignature, "the signature does not match"};
  return parseFeed(feed);
}

// Checks the size itself because it can be called without readFeed. Keys other than the two it
// looks up are ignored.
FeedReadResult parseFeed(std::string_view feed) {
  if (feed.size() > kMaxFeedBytes) return malformed("the feed is larger than " + std::to_string(kMaxFeedBytes) + " bytes");
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before the value is used.
  const auto json = nlohmann::json::parse(feed.begin(), feed.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return malformed("the feed is not JSON");
  if (!json.is_object()) return malformed("the feed is not a JSON object");
  const auto version = json.find("version");
  if (version == json.end() || !version->is_string()) return malformed("version is missing or not a text");
  auto parsed = Version::parse(version->get_ref<const std::string&>());
  if (!parsed) return malformed("version is not a numeric dotted version");
  const auto page = json.find("releasePage");
  if (page == json.end() || !page->is_string()) return malformed("releasePage is missing or not a text");
  const auto& url = page->get_ref<const std::string&>();
  if (!isAcceptableReleasePage(url)) return malformed("releasePage is not an https URL");
  return FeedItem{std::move(*parsed), url};
}

// All three entries must be present and valid; otherwise the result is nullopt, and
// StandardUpdaterController falls back to an updater that never checks.
std::optional<FeedConfiguration> feedConfiguration(const foundation::Dictionary* info) {
  const auto text = [info](const char* key) -> const std::string* {
    const auto* value = foundation::find(info, key);
    return value ? value->asString() : nullptr;
  };
  const std::string* feedURL = text(kFeedURLInfoKey);
  const std::string* keyText = text(kFeedPublicKeyInfoKey);
  const std::string* shortVersion = text(kShortVersionInfoKey);
  if (!feedURL || !keyText || !shortVersion) return std::nullopt;

  // The signature's address is the feed's with ".sig" appended. After a query or fragment the
  // suffix would land in that part instead of the path, so both are refused.
  if (!isAcceptableReleasePage(*feedURL) || feedURL->find_first_of("?#") != std::string::npos) return std::nullopt;
  const auto key = decodePublicKey(*keyText);
  auto version = Version::parse(foundation::trimWhitespaceAndNewlines(*shortVersion));
  if (!key || !version) return std::nullopt;
  return FeedConfiguration{*feedURL, *feedURL + ".sig", *key, std::move(*version)};
}

}  // namespace updater
