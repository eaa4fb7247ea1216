// Writes model containers with the build's key: the inverse of the framework's reader, for the
// development models, the tests and the fuzz corpus. Never part of the shipped library.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sv::tools {

// u32 jsonLength | description + NUL | memory state | extra block | payload
std::vector<std::uint8_t> buildPlaintext(std::string_view description, std::span<const std::uint8_t> memoryState,
                                         std::span<const std::uint8_t> extraBlock,
                                         std::span<const std::uint8_t> payload);

// AES-256-CBC with PKCS#7 padding under the build's key and IV. Throws std::runtime_error.
std::vector<std::uint8_t> encryptContainer(std::span<const std::uint8_t> plaintext);

// Builds a container from a description and payload, checking the description the way the
// framework will read it. The memory state defaults to zeros of memoryStateSize bytes; an
// extra block must be given exactly when the description carries "exportDate". Throws
// std::runtime_error with a message for the user.
std::vector<std::uint8_t> makeContainer(std::string_view description, std::span<const std::uint8_t> payload,
                                        const std::vector<std::uint8_t>* memoryState,
                                        const std::vector<std::uint8_t>* extraBlock, bool encrypt = true);

std::vector<std::uint8_t> readFile(const std::string& path);   // throws std::runtime_error
void writeFile(const std::string& path, std::span<const std::uint8_t> bytes);  // atomic rename

}  // namespace sv::tools
