// The chunk modes by name: the one table the adapter, the session and the tools read.
//
// A chunk mode is how far consecutive model chunks overlap, and so how often each stretch of
// input is separated: "chunk64X" runs one inference per 1/64 chunk (most overlap, shortest
// window), "chunkNormal" uses the model's own overlap. The option bits come from the
// separator's public header, so this table cannot drift from what the library decodes.
//
// Order: from the most overlap to the model's own. A live session's chunk index is the position
// in this table and only grows (each step halves the inference rate).
#pragma once

#include <sonarvelle/SonarvelleSeparator.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace live {

struct ChunkMode {
  const char* name;
  std::uint32_t option;  // the kOptionChunk* bit, 0 for the model's own overlap
};

inline constexpr ChunkMode kChunkModes[] = {
    {"chunk64X", kOptionChunk64X}, {"chunk32X", kOptionChunk32X}, {"chunk16X", kOptionChunk16X},
    {"chunk8X", kOptionChunk8X},   {"chunk4X", kOptionChunk4X},   {"chunk2X", kOptionChunk2X},
    {"chunkNormal", 0},
};
inline constexpr std::size_t kChunkModeCount = sizeof kChunkModes / sizeof kChunkModes[0];

// Where creation starts when no mode is named.
inline constexpr const char* kDefaultChunkMode = kChunkModes[0].name;

// Index of an exact (case-sensitive) name, or -1.
constexpr int chunk_mode_index(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kChunkModeCount; ++i)
    if (name == kChunkModes[i].name) return static_cast<int>(i);
  return -1;
}

// The mode whose bit is set first in an option word, in the separator's decoding order (2X
// first); "chunkNormal" when none is.
constexpr const ChunkMode& chunk_mode_of_options(std::uint32_t options) noexcept {
  for (std::size_t i = kChunkModeCount - 1; i-- > 0;)
    if ((options & kChunkModes[i].option) != 0) return kChunkModes[i];
  return kChunkModes[kChunkModeCount - 1];
}

static_assert(chunk_mode_index("chunk64X") == 0 && chunk_mode_index("chunkNormal") == 6);
static_assert(chunk_mode_index("chunk64x") == -1, "names are exact");
static_assert(chunk_mode_of_options(kOptionChunk2X | kOptionChunk64X).option == kOptionChunk2X);

}  // namespace live
