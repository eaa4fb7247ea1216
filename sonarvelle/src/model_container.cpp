/*
 * Turns an encrypted model into a ModelContainer. loadModelContainer decrypts everything into one
 * heap buffer, has parseContainerPlaintext validate the description and compute the section
 * offsets, then copies the memory state and extra block into buffers of their own. The payload is
 * not copied: it points into the plaintext, which the container therefore has to own. Functions
 * that can fail return a static error text, or null on success, and the result is assigned last,
 * so a failed load leaves an empty container.
 */
#include "model_container.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>

#include "errors.h"
#include "model_key.h"

namespace sv {
namespace {

// Assembled byte by byte, so neither alignment nor host byte order matters: 10 01 00 00 (hex)
// reads as 272.
std::uint32_t readU32le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The key and IV live in this writable copy only while the cipher is set up.
struct KeyCopy {
  unsigned char key[kModelKeyBytes];
  unsigned char iv[kModelIvBytes];
  KeyCopy() { copyModelKey(key, iv); }
  ~KeyCopy() {
    // A plain memset before the end of the object's life could be optimised away; OPENSSL_cleanse
    // is not.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
  }
};

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

const char* parseContainerPlaintext(const std::uint8_t* data, std::size_t length, ContainerLayout& out) {
  out = ContainerLayout{};
  if (!data || length < 4) return err::kInvalidModelInfo;
  const std::uint64_t jsonLength = readU32le(data);
  // The check above keeps length - 4 from wrapping.
  if (jsonLength > length - 4) return err::kInvalidModelInfo;
  const auto* text = reinterpret_cast<const char*>(data + 4);
  // The terminator must lie inside the JSON field, which keeps the text within bounds; bytes after
  // it are ignored.
  const void* nul = std::memchr(text, 0, jsonLength);
  if (!nul) return err::kInvalidModelInfo;
  std::string_view description(text, static_cast<const char*>(nul) - text);

  if (!parseModelDescription(description, out.info) || !modelInfoWithinLimits(out.info)) {
    // Parsing may have filled some fields already, so they are reset.
    out.info = ModelInfo{};
    return err::kInvalidModelInfo;
  }
  // With jsonLength 100, a 64-byte state and a 16-byte extra block, the offsets are 104, 168 and
  // 184; a plaintext of 200 bytes then leaves a payload of 16.
  const std::uint64_t memoryOffset = 4 + jsonLength;
  const std::uint64_t extraOffset = memoryOffset + out.info.memoryStateSize;
  const std::uint64_t payloadOffset = extraOffset + out.info.extraLength;
  if (payloadOffset > length) {
    out.info = ModelInfo{};
    return err::kInvalidModelInfo;
  }
  out.memoryOffset = memoryOffset;
  out.extraOffset = extraOffset;
  out.payloadOffset = payloadOffset;
  out.payloadLength = length - payloadOffset;
  return nullptr;
}

const char* decryptContainer(const std::uint8_t* data, std::size_t length,
                             std::unique_ptr<std::uint8_t[]>& out, std::size_t& outLength) {
  // The slack covers EVP_DecryptUpdate, which may write up to one cipher block more than it is
  // given.
  out.reset(new (std::nothrow) std::uint8_t[length + 128]);
  if (!out) return err::kOutOfMemory;
  outLength = 0;
  CipherContext cipher;
  if (!cipher.ctx) return err::kOutOfMemory;
  {
    // The context keeps its own expanded key, so this copy is wiped before any data is decrypted,
    // on the error return too.
    KeyCopy secret;
    if (EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_cbc(), nullptr, secret.key, secret.iv) != 1)
      return err::kInvalidModelInfo;
  }
  // EVP takes int lengths; feed whole blocks of at most 1 GiB at a time.
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < length;) {
    const std::size_t piece = std::min<std::size_t>(length - pos, std::size_t{1} << 30);
    int n = 0;
    if (EVP_DecryptUpdate(cipher.ctx, out.get() + written, &n, data + pos, static_cast<int>(piece)) != 1 || n < 0)
      return err::kInvalidModelInfo;
    // Advances separately from pos because EVP holds back the last full block until the final
    // call: 112 input bytes give 96 here.
    written += static_cast<std::size_t>(n);
    pos += piece;
  }
  int tail = 0;
  // Checks and strips the padding, so it fails if the input was not whole blocks; the tail is 0 to
  // 15 bytes.
  if (EVP_DecryptFinal_ex(cipher.ctx, out.get() + written, &tail) != 1 || tail < 0) return err::kInvalidModelInfo;
  outLength = written + static_cast<std::size_t>(tail);
  return nullptr;
}

const char* loadModelContainer(const void* model, std::size_t size, ModelContainer& out) {
  out = ModelContainer{};
  if (!model) return err::kModelNull;
  if (size <= 99) return err::kModelTooSmall;

  std::unique_ptr<std::uint8_t[]> plain;
  std::size_t plainLength = 0;
  if (const char* e = decryptContainer(static_cast<const std::uint8_t*>(model), size, plain, plainLength)) return e;

  ContainerLayout layout;
  if (const char* e = parseContainerPlaintext(plain.get(), plainLength, layout)) return e;

  ModelContainer c;
  c.info = layout.info;
  if (c.info.memoryStateSize > 0) {
    // Room for two states; the one from the file fills the first half.
    if (!c.memoryState.allocate(2 * std::size_t{c.info.memoryStateSize})) return err::kMemoryStateAllocation;
    std::memcpy(c.memoryState.data(), plain.get() + layout.memoryOffset, c.info.memoryStateSize);
  }
  // Without room for its own copy the separator goes on without an extra block.
  if (c.info.extraLength > 0 && c.extraBlock.allocate(c.info.extraLength))
    std::memcpy(c.extraBlock.data(), plain.get() + layout.extraOffset, c.info.extraLength);
  // Keeps the narrowing to 32 bits below exact.
  if (layout.payloadLength > UINT32_MAX) return err::kInvalidModelInfo;
  c.payload = plain.get() + layout.payloadOffset;
  c.payloadLength = static_cast<std::uint32_t>(layout.payloadLength);
  // Moving the pointer leaves the heap block in place, so payload stays valid for as long as
  // plaintext is held.
  c.plaintext = std::move(plain);
  c.plaintextLength = plainLength;
  out = std::move(c);
  return nullptr;
}

}  // namespace sv
