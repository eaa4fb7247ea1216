// The encrypted model container: AES-256-CBC with PKCS#7 padding over the plaintext
//
//   u32 jsonLength | description JSON, NUL inside jsonLength | memory state | extra block | payload
//
// (little-endian; the memory state is memoryStateSize bytes, the extra block exportDate - 1995
// bytes, each absent when the description leaves it out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "aligned_buffer.h"
#include "model_info.h"

namespace sv {

// Where the sections of a plaintext lie, found by parseContainerPlaintext.
struct ContainerLayout {
  ModelInfo info;
  std::size_t memoryOffset = 0;
  std::size_t extraOffset = 0;
  std::size_t payloadOffset = 0;
  std::size_t payloadLength = 0;
};

// Reads the plaintext layout. Every length and offset is checked in 64-bit against `length`
// before use; returns null on success, else "invalid model info". Never reads past `length`.
const char* parseContainerPlaintext(const std::uint8_t* data, std::size_t length, ContainerLayout& out);

// AES-256-CBC decryption with the build's key into `out` (room for length + 128 bytes is
// allocated). Returns null on success, "out of memory", or "invalid model info" when the
// cipher reports a failure (wrong key, bad padding, a length that is not whole blocks).
const char* decryptContainer(const std::uint8_t* data, std::size_t length,
                             std::unique_ptr<std::uint8_t[]>& out, std::size_t& outLength);

// Everything construction hands on to backend choice and the streaming core.
struct ModelContainer {
  ModelInfo info;
  std::unique_ptr<std::uint8_t[]> plaintext;  // the decrypted container; the payload lives inside
  std::size_t plaintextLength = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t payloadLength = 0;
  AlignedBuffer<std::uint8_t> memoryState;    // two slots of memoryStateSize bytes, slot 0 filled
  AlignedBuffer<std::uint8_t> extraBlock;     // extraLength bytes, empty when absent
};

// The container steps of separator construction: null and size checks, decryption, the
// description and the sections. Returns null on success or one of the static error texts
// "model is null", "model is too small", "out of memory", "invalid model info",
// "memory state allocation error".
const char* loadModelContainer(const void* model, std::size_t size, ModelContainer& out);

}  // namespace sv
