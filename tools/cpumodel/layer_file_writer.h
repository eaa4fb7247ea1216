// Writes CPU-engine layer files from a net description: random but numerically sane weights
// (uniform ±0.7·sqrt(3 / fan-in), batch norms near identity), optionally with constant masks
// (each head's stem exactly gain × input), and optionally at a reduced topology scale for tiny
// but structurally complete files (fuzz seeds, reader tests). Never part of the shipped library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sv::tools::cpumodel {

struct NetSpec {
  std::array<unsigned, 4> encoderUnits{2, 2, 2, 2};
  unsigned bottleneckUnits = 2;
  std::array<unsigned, 4> headUnits{1, 1, 1, 1};
  unsigned heads = 3;
  std::uint64_t seed = 1;
  // Empty: random heads. Else one gain per head: the head's mask is exactly that real gain, so
  // its stem is gain × input (the last unit of the head emits a constant, the projection scales it).
  std::vector<float> constantMasks;
  // Topology: rows at level 0 (512), channels at level 0 (48) and added per level (24). Other
  // values give files the engine refuses but the reader walks like real ones.
  unsigned rows0 = 512, channels0 = 48, channelStep = 24;
  unsigned levels = 4;  // encoder and head levels (the engine needs 4)
};

// Offsets of the u32 fields of a written file, for tests that corrupt one of them.
struct FieldMark {
  enum Kind { kStageCount, kLevelCount, kUnitCount, kRank, kDim } kind;
  std::size_t offset;
};

std::vector<std::uint8_t> writeLayerFile(const NetSpec& design, std::vector<FieldMark>* marks = nullptr);

}  // namespace sv::tools::cpumodel
