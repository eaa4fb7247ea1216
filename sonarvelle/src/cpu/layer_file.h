// The CPU engine's layer file: a little-endian stream of counts and tensor records without
// offsets, describing the weights of a fixed U-shaped network (encoder, mask heads).
//
//   File      = u32 stageCount (1..9) · Encoder · (stageCount - 1) × Head     (trailing bytes ignored)
//   Encoder   = u32 L · L × {UnitList units, Norm downNorm, T down[C(l+1)][C(l)][2][2]}
//               · T inputProjection[48][16] · UnitList bottleneck
//   Head      = u32 L · L × {UnitList units, T up[Cin][Cout][2][2], Norm upNorm} · T maskProjection[16][48]
//   UnitList  = u32 n (1..1024) · n × Unit
//   Unit      = T shortcut[C1][Cin] · T convA[C1][Cin][3][3] · T convB[C1][C1][3][3]
//               · Norm norm1(Cin) · Norm norm2(C1) · Norm norm3(C1) · Norm norm4(C1)
//               · T freqDown[F/4][F] · T freqUp[F][F/4]
//   Norm      = T gamma · T beta · T mean · T var          (vectors of n values)
//   T         = u32 rank (1..6) · rank × u32 dim (1..2^30) · count × f32 (row-major)
//
// Reading bounds every length by the bytes that remain (64-bit arithmetic); checking the network
// is a second step that compares every shape with the topology the engine computes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sv::cpu {

inline constexpr const char* kInvalidModelFormat = "invalid model format";
inline constexpr const char* kOutOfMemory = "out of memory";

inline constexpr unsigned kLevels = 4;           // encoder and head levels the network needs
inline constexpr unsigned kMaxHeads = 8;
inline constexpr unsigned kRows0 = 512;          // frequency rows at level 0
inline constexpr unsigned kBins = 2048;          // bins per spectral row the engine reads and writes
inline constexpr unsigned kMaxFrames = 4096;

// Channels of level l: 48 at level 0, 24 more per level.
constexpr unsigned levelChannels(unsigned l) { return 48 + 24 * l; }

struct Record {
  std::array<std::uint32_t, 6> dims{};
  std::uint32_t rank = 0;
  std::vector<float> values;  // row-major, last dimension fastest

  bool hasShape(std::initializer_list<std::uint32_t> shape) const;
};

// A batch norm folded at load: v -> scale[c] * v + bias[c].
struct FoldedNorm {
  std::vector<float> scale;
  std::vector<float> bias;
};

struct UnitRecord {
  Record shortcut, convA, convB;
  FoldedNorm norm1, norm2, norm3, norm4;
  Record freqDown, freqUp;
};

struct EncoderLevelRecord {
  std::vector<UnitRecord> units;
  FoldedNorm downNorm;
  Record downWeights;
};

struct HeadLevelRecord {
  std::vector<UnitRecord> units;
  Record upWeights;
  FoldedNorm upNorm;
};

struct HeadRecord {
  std::vector<HeadLevelRecord> levels;
  Record maskProjection;
};

struct LayerFile {
  std::vector<EncoderLevelRecord> levels;
  Record inputProjection;
  std::vector<UnitRecord> bottleneck;
  std::vector<HeadRecord> heads;
};

// Reads a layer file. Returns null on success, else kInvalidModelFormat (a count, rank or
// dimension out of range, a record larger than 4 GiB, fewer bytes than a field needs, a norm
// whose four vectors differ in length) or kOutOfMemory.
const char* readLayerFile(const void* payload, std::uint32_t length, LayerFile& out);

// The separator's tensors as its model description lays them out.
struct NetworkShapes {
  std::array<unsigned, 4> input{};
  std::array<unsigned, 4> output{};
  bool fp16 = false;        // half-precision tensors
  bool complexdim = false;  // (re, im) pairs instead of separate real and imaginary planes
};

// Checks that the file describes the network the engine computes for the separator's tensors:
// 4 levels everywhere, even unit counts in the encoder and bottleneck, every record shape of the
// topology, frames a multiple of 16 up to 4096, input {1, 4, frames, 2048|2049}, an output with
// room for the stems the heads produce (3 heads: 4 stems; 1 head: 1 or 2), 32-bit floats in
// separate real and imaginary planes (the only layout the kernels read and write).
// Returns null or kInvalidModelFormat.
const char* checkNetwork(const LayerFile& file, const NetworkShapes& shapes);

// Folds a batch norm: scale = gamma / sqrt(var + 1e-5), bias = beta - scale * mean.
FoldedNorm foldNorm(const std::vector<float>& gamma, const std::vector<float>& beta, const std::vector<float>& mean,
                    const std::vector<float>& var);

}  // namespace sv::cpu
