// ModelInfo: the parsed model description that travels inside a model container.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sv {

inline constexpr unsigned kMaxStems = 16;
inline constexpr unsigned kMaxChannels = 16;

// Limits that keep every later product of the description's numbers (tensor element counts,
// sample buffers) far inside 32 bits. A description outside them is refused.
inline constexpr unsigned kMaxChunkSize = 1u << 22;
inline constexpr unsigned kMaxStftFrames = 4096;
inline constexpr unsigned kMaxNumBins = 16385;
inline constexpr unsigned kMaxSampleRate = 1536000;
inline constexpr unsigned kMaxMemoryStateSize = 1u << 30;
inline constexpr std::uint64_t kMaxTensorElements = 1ull << 28;

struct ModelInfo {
  std::array<std::string, kMaxStems> stemNames{};  // the first stemCount are used
  unsigned numChannels = 0;                         // C
  unsigned stemCount = 0;                           // S
  unsigned chunkSize = 0;                           // N, frames per model chunk
  unsigned overlapLen = 0;                          // default overlap in frames
  unsigned samplerate = 0;
  unsigned memoryStateSize = 0;                     // bytes of memory state per run
  unsigned extraLength = 0;                         // bytes of the extra block
  std::array<unsigned, 4> inputShape{};             // {1, 2C, stftFrames, numBins}
  std::array<unsigned, 4> outputShape{};            // {S, 2C, stftFrames, numBins}
  bool fp16 = false;
  bool complexdim = false;
  bool normalized = false;
  bool mlPackage = false;
  bool hasExportDate = false;  // "exportDate" present (extraLength = exportDate - 1995)
  unsigned exportDate = 0;

  unsigned stftFrames() const { return inputShape[2]; }
  unsigned numBins() const { return inputShape[3]; }
  std::uint64_t inputElementCount() const;   // product of inputShape, 64-bit
  std::uint64_t outputElementCount() const;  // product of outputShape, 64-bit
};

// Parses a description (the JSON text without its NUL) by the format's type rules: required
// integer "numChannels", "chunkSize", "samplerate" and an array "stemNames"; optional integers
// with their defaults; a flag is set by a non-zero integer. A text that does not parse, or
// lacks a required key, leaves `info` cleared (numChannels 0). Returns !cleared.
bool parseModelDescription(std::string_view text, ModelInfo& info);

// True when the parsed description is one the framework can run without overflow: 1..16
// channels and stems (every name a string), a chunk and overlap it can slide, a non-zero rate,
// frames and bins inside the limits above and an exportDate not before 1995.
bool modelInfoWithinLimits(const ModelInfo& info);

}  // namespace sv
