/*
 * Assembles model containers in memory and moves whole files to and from disk. makeContainer
 * drives the work: it parses the description, takes the block sizes from it, has buildPlaintext
 * join the sections, reads the result back with the container parser and then encrypts it if
 * asked. Failures found along the way are thrown as std::runtime_error, and nothing is kept
 * between calls.
 */
#include "container_writer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "model_container.h"
#include "model_info.h"
#include "model_key.h"

namespace sv::tools {

// Checks nothing itself, and writes no sizes for the memory state or extra block: a reader has to
// derive them from the description. makeContainer therefore compares both sizes before calling
// this.
std::vector<std::uint8_t> buildPlaintext(std::string_view description, std::span<const std::uint8_t> memoryState,
                                         std::span<const std::uint8_t> extraBlock,
                                         std::span<const std::uint8_t> payload) {
  // The count includes the NUL: a 10-character description is stored as 11, and the memory state
  // starts at offset 4 + 11 = 15.
  const std::uint32_t jsonLength = static_cast<std::uint32_t>(description.size() + 1);
  std::vector<std::uint8_t> out;
  out.reserve(4 + jsonLength + memoryState.size() + extraBlock.size() + payload.size());
  // Shifting puts the low byte first on any host: 300 becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(jsonLength >> (8 * i)));
  out.insert(out.end(), description.begin(), description.end());
  out.push_back(0);
  out.insert(out.end(), memoryState.begin(), memoryState.end());
  out.insert(out.end(), extraBlock.begin(), extraBlock.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> encryptContainer(std::span<const std::uint8_t> plaintext) {
  // OpenSSL takes the length as an int. The largest accepted input, 2147483584 bytes, pads to
  // 2147483600, still below INT_MAX.
  if (plaintext.size() > (1u << 31) - 64) throw std::runtime_error("container too large");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("cannot create a cipher context");
  unsigned char key[kModelKeyBytes], iv[kModelIvBytes];
  copyModelKey(key, iv);
  int ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv);
  // The context has its own key schedule by now, so the stack copies are wiped before ok is tested
  // and the failure path wipes them too.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  if (ok != 1) throw std::runtime_error("cannot initialise the cipher");
  // Padding adds 1 to 16 bytes, so 32 spare bytes hold the final block.
  std::vector<std::uint8_t> out(plaintext.size() + 32);
  int n = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    throw std::runtime_error("encryption failed");
  // n counts the full blocks and tail the padded last one: 20 bytes give 16 + 16, and 32 bytes
  // give 32 + 16.
  out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
  return out;
}

std::vector<std::uint8_t> makeContainer(std::string_view description, std::span<const std::uint8_t> payload,
                                        const std::vector<std::uint8_t>* memoryState,
                                        const std::vector<std::uint8_t>* extraBlock, bool encrypt) {
  ModelInfo info;
  if (!parseModelDescription(description, info))
    throw std::runtime_error("description is not a usable model description (needs integer numChannels, "
                             "chunkSize, samplerate and a stemNames array of strings)");
  // Must come before memoryStateSize is used as an allocation size below.
  if (!modelInfoWithinLimits(info)) throw std::runtime_error("description is outside the framework's limits");
  // Declared at function scope because memoryState may point to it until the plaintext is built.
  std::vector<std::uint8_t> zeros;
  if (!memoryState) {
    zeros.assign(info.memoryStateSize, 0);
    memoryState = &zeros;
  }
  if (memoryState->size() != info.memoryStateSize)
    throw std::runtime_error("memory state is " + std::to_string(memoryState->size()) + " bytes, the description says " +
                             std::to_string(info.memoryStateSize));
  std::vector<std::uint8_t> noExtra;
  if (info.hasExportDate && !extraBlock)
    throw std::runtime_error("the description has exportDate: give an extra block of " +
                             std::to_string(info.extraLength) + " bytes");
  if (!extraBlock) extraBlock = &noExtra;
  if (extraBlock->size() != info.extraLength)
    throw std::runtime_error("extra block is " + std::to_string(extraBlock->size()) + " bytes, exportDate says " +
                             std::to_string(info.extraLength));
  std::vector<std::uint8_t> plain = buildPlaintext(description, *memoryState, *extraBlock, payload);
  ContainerLayout layout;
  // The parser returns null on success or an error text, so a layout it refuses is thrown here and
  // never returned.
  if (const char* e = parseContainerPlaintext(plain.data(), plain.size(), layout)) throw std::runtime_error(e);
  return encrypt ? encryptContainer(plain) : plain;
}

// An empty file gives an empty vector, not an error.
std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  // The temporary sits beside the target, so the rename stays within one directory and the target
  // name never shows a half-written file.
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + temp);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out buffered write errors before the rename; the end of the scope then
    // closes the stream.
    if (!out.flush()) throw std::runtime_error("cannot write " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + temp + " to " + path);
}

}  // namespace sv::tools
