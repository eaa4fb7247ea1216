// The update feed: a small JSON document that names the newest release, signed with Ed25519 so
// that only the holder of the release key can announce one.
//
//   <feed URL>       {"version": "1.4.2", "releasePage": "https://marlo.example/live/1.4.2"}
//   <feed URL>.sig   the base64 text of the 64-byte Ed25519 signature over the feed's exact bytes
//
// The signature is checked before a single byte of the feed is interpreted; an unsigned or
// re-signed feed is refused whatever it says. Other keys of the feed are ignored, so later
// feeds may add some. Versions are numeric dotted texts ("1", "1.4", "1.4.2", "2.0.0.17"): one
// to four components of one to nine ASCII digits, compared component by component as numbers,
// missing components counting as 0 ("1.4" equals "1.4.0"). Nothing else is a version: no
// "v1.2", no "1.2-beta", no spaces.
//
// Where the feed is and which key signs it come from the information dictionary (Info.plist),
// under kFeedURLInfoKey and kFeedPublicKeyInfoKey. The shipped template has neither, so a build
// checks for updates only when its packager sets both.
//
// Every function here takes any bytes, never throws and is safe on any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/value.h"

namespace updater {

inline constexpr const char* kFeedURLInfoKey = "MarloUpdateFeedURL";
// The base64 text of the raw 32-byte Ed25519 public key.
inline constexpr const char* kFeedPublicKeyInfoKey = "MarloUpdatePublicKey";
inline constexpr const char* kShortVersionInfoKey = "CFBundleShortVersionString";

inline constexpr std::size_t kMaxFeedBytes = 16 * 1024;
inline constexpr std::size_t kMaxSignatureFileBytes = 1024;
inline constexpr std::size_t kMaxVersionComponents = 4;
inline constexpr std::size_t kMaxVersionComponentDigits = 9;

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

class Version {
 public:
  static std::optional<Version> parse(std::string_view text);

  const std::string& text() const { return text_; }
  const std::vector<std::uint32_t>& components() const { return components_; }

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

 private:
  std::string text_;
  std::vector<std::uint32_t> components_;
};

// Standard base64 (RFC 4648 alphabet, '=' padding required, no line breaks); nothing for
// anything else.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);
std::optional<PublicKey> decodePublicKey(std::string_view base64);

// True only for a valid signature by `key` over exactly `message`.
bool verifySignature(std::string_view message, const Signature& signature, const PublicKey& key);

struct FeedItem {
  Version version;
  std::string releasePage;  // an https URL without userinfo
};

enum class FeedError { badSignature, malformed };
const char* feedErrorName(FeedError error) noexcept;

struct FeedFailure {
  FeedError error;
  std::string reason;  // for the log; never holds feed text
};

using FeedReadResult = std::variant<FeedItem, FeedFailure>;

// Verifies `signatureFile` (base64, surrounding ASCII whitespace allowed) over `feed`, then reads
// the feed. Feeds over kMaxFeedBytes and signature files over kMaxSignatureFileBytes are refused
// unread.
FeedReadResult readFeed(std::string_view feed, std::string_view signatureFile, const PublicKey& key);

// Reads a feed whose signature was already checked. Exposed for readFeed and the fuzzer.
FeedReadResult parseFeed(std::string_view feed);

// An https URL with a host and without userinfo, whitespace or control characters; what a
// release page must be before it is offered to the browser.
bool isAcceptableReleasePage(std::string_view url);

struct FeedConfiguration {
  std::string feedURL;
  std::string signatureURL;  // feedURL + ".sig"
  PublicKey publicKey{};
  Version currentVersion;
};

// The feed of this build, or nothing (no check is possible) unless the dictionary holds:
//   kFeedURLInfoKey         an https URL with a host, without userinfo, query or fragment
//   kFeedPublicKeyInfoKey   a valid public key as above
//   kShortVersionInfoKey    a version as above once surrounding whitespace is trimmed
// `info` may be null.
std::optional<FeedConfiguration> feedConfiguration(const foundation::Dictionary* info);

}  // namespace updater
