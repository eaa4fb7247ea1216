// The update feed reader on arbitrary bytes: the feed's JSON, the signature file, versions and
// base64. Whatever it accepts must hold what the updater relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto read = updater::parseFeed(bytes);
  if (const auto* item = std::get_if<updater::FeedItem>(&read)) {
    if (!updater::isAcceptableReleasePage(item->releasePage) || item->releasePage.rfind("https://", 0) != 0) std::abort();
    if (!updater::Version::parse(item->version.text())) std::abort();
  }

  // The first line as a signature file over the rest: never accepted without the key's holder.
  const auto cut = bytes.find('\n');
  const auto signature = bytes.substr(0, cut);
  const auto feed = cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1);
  const updater::PublicKey key{0x3d, 0x40, 0x17, 0xc3, 0xe8, 0x43, 0x89, 0x5a, 0x92, 0xb7, 0x0a,
                               0xa7, 0x4d, 0x1b, 0x7e, 0xbc, 0x9c, 0x98, 0x2c, 0xcf, 0x2e, 0xc4,
                               0x96, 0x8c, 0xc0, 0xcd, 0x55, 0xf1, 0x2a, 0xf4, 0x66, 0x0c};
  if (std::holds_alternative<updater::FeedItem>(updater::readFeed(feed, signature, key))) std::abort();

  if (const auto version = updater::Version::parse(bytes)) {
    if (version->components().empty() || version->components().size() > updater::kMaxVersionComponents) std::abort();
    if (*version != *version) std::abort();
  }
  if (const auto decoded = updater::decodeBase64(bytes); decoded && decoded->size() > bytes.size()) std::abort();
  return 0;
}
