// A throwaway Ed25519 release key for tests: signs feeds the way the release tooling does
// (base64 of the 64-byte signature over the feed's exact bytes) and gives its public key in
// the information dictionary's form.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class FeedSigner {
 public:
  FeedSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("Ed25519 key generation failed");
  }

  // Base64 of the raw 32-byte public key.
  std::string publicKeyBase64() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1) throw std::runtime_error("no public key");
    return base64(raw, length);
  }

  // The content of the ".sig" file for `feed`.
  std::string sign(std::string_view feed) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(feed.data()),
                       feed.size()) != 1) {
      throw std::runtime_error("Ed25519 signing failed");
    }
    return base64(signature, length) + "\n";
  }

  static std::string base64(const unsigned char* data, std::size_t length) {
    std::vector<unsigned char> out(4 * ((length + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), data, static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace testsupport
