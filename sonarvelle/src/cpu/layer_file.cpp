/*
 * Turns an untrusted byte stream into tensor records in two stages. readLayerFile walks the
 * payload once with a Reader, whose nested methods consume fields strictly in stream order, and
 * folds each group of four norm vectors into a scale and a bias on the way. checkNetwork then
 * compares the counts and shapes with the fixed topology. It depends on a successful read, for
 * instance on unit lists holding at least one unit. Reading alone proves only that the stream is
 * well formed, not that its tensors fit together.
 */
#include "cpu/layer_file.h"

#include <cmath>
#include <cstring>
#include <new>

namespace sv::cpu {

// The rank is compared first, so the loop visits exactly rank entries and a prefix match such as
// {48} against {48, 16} is refused.
bool Record::hasShape(std::initializer_list<std::uint32_t> shape) const {
  if (shape.size() != rank) return false;
  std::uint32_t i = 0;
  for (std::uint32_t d : shape)
    if (dims[i++] != d) return false;
  return true;
}

// All four vectors are indexed up to gamma's length, so they must be equally long; Reader::norm
// checks this before calling. Example: gamma 2, var 4, mean 3, beta 1 give scale close to 1 and
// bias close to 1 - 3 = -2, so an input of 5 maps to about 3, as 2 * (5 - 3) / 2 + 1 does.
FoldedNorm foldNorm(const std::vector<float>& gamma, const std::vector<float>& beta, const std::vector<float>& mean,
                    const std::vector<float>& var) {
  FoldedNorm n;
  n.scale.resize(gamma.size());
  n.bias.resize(gamma.size());
  for (std::size_t i = 0; i < gamma.size(); ++i) {
    // The added 1e-5 keeps the divisor above zero for a channel with zero variance.
    n.scale[i] = gamma[i] / std::sqrt(var[i] + 1e-5f);
    n.bias[i] = beta[i] - n.scale[i] * mean[i];
  }
  return n;
}

namespace {

// The first stage is the encoder, so nine stages leave room for eight heads.
constexpr std::uint32_t kMaxStages = 9;
constexpr std::uint32_t kMaxCount = 1024;
constexpr std::uint32_t kMaxRank = 6;
constexpr std::uint32_t kMaxDim = 1u << 30;

// Cursor over the payload. The first failed read poisons it: every later read fails too.
class Reader {
public:
  Reader(const std::uint8_t* p, std::uint32_t n) : p_(p), remaining_(n) {}

  bool ok() const { return remaining_ >= 0; }

  // The comparison is signed, so a poisoned cursor (-1) fails here as well. memcpy is used because
  // the payload may be unaligned for a 32-bit load.
  bool u32(std::uint32_t& v) {
    if (remaining_ < 4) return fail();
    std::memcpy(&v, p_, 4);  // little-endian host (x86-64)
    p_ += 4;
    remaining_ -= 4;
    return true;
  }

  // Both bounds are inclusive. A value outside them poisons the cursor although its bytes were
  // read, so callers can chain reads with && and need no cleanup.
  bool count(std::uint32_t& v, std::uint32_t lo, std::uint32_t hi) { return u32(v) && ((v >= lo && v <= hi) || fail()); }

  bool record(Record& r) {
    if (!count(r.rank, 1, kMaxRank)) return false;
    std::uint64_t n = 1;
    for (std::uint32_t i = 0; i < r.rank; ++i) {
      if (!count(r.dims[i], 1, kMaxDim)) return false;
      n *= r.dims[i];
      // Testing after each factor keeps the product from wrapping: n is below 2^30 before a
      // multiplication and a dimension is at most 2^30, so n * 4 stays below 2^62. Two dimensions
      // of 65536 give 2^34 bytes and fail; so does a single dimension of 2^30, which is 2^32
      // bytes.
      if (n * 4 > UINT32_MAX) return fail();  // the byte size is a 32-bit quantity
    }
    const std::uint64_t bytes = n * 4;
    // This must come before the resize, otherwise a few header bytes could request an allocation
    // of almost 4 GiB.
    if (bytes > static_cast<std::uint64_t>(remaining_)) return fail();
    r.values.resize(static_cast<std::size_t>(n));
    std::memcpy(r.values.data(), p_, static_cast<std::size_t>(bytes));
    p_ += bytes;
    remaining_ -= static_cast<std::int64_t>(bytes);
    return true;
  }

  bool norm(FoldedNorm& out) {
    Record g, b, m, v;
    if (!record(g) || !record(b) || !record(m) || !record(v)) return false;
    const std::uint32_t n = g.dims[0];
    // gamma is compared with its own first dimension too, which forces its rank to be 1.
    for (const Record* r : {&g, &b, &m, &v})
      if (!r->hasShape({n})) return fail();
    out = foldNorm(g.values, b.values, m.values, v.values);
    return true;
  }

  bool unit(UnitRecord& u) {
    return record(u.shortcut) && record(u.convA) && record(u.convB) && norm(u.norm1) && norm(u.norm2) &&
           norm(u.norm3) && norm(u.norm4) && record(u.freqDown) && record(u.freqUp);
  }

  bool unitList(std::vector<UnitRecord>& units) {
    std::uint32_t n;
    if (!count(n, 1, kMaxCount)) return false;
    units.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      // Each unit is filled in place, so a failed read leaves a partial last element in the list.
      units.emplace_back();
      if (!unit(units.back())) return false;
    }
    return true;
  }

  // Any level count up to the limit is read here; that it equals kLevels is checked later by
  // checkNetwork.
  bool encoder(LayerFile& f) {
    std::uint32_t levels;
    if (!count(levels, 1, kMaxCount)) return false;
    for (std::uint32_t l = 0; l < levels; ++l) {
      auto& level = f.levels.emplace_back();
      if (!unitList(level.units) || !norm(level.downNorm) || !record(level.downWeights)) return false;
    }
    return record(f.inputProjection) && unitList(f.bottleneck);
  }

  // The up-sampling weights precede their norm, the reverse of an encoder level.
  bool head(HeadRecord& h) {
    std::uint32_t levels;
    if (!count(levels, 1, kMaxCount)) return false;
    for (std::uint32_t j = 0; j < levels; ++j) {
      auto& level = h.levels.emplace_back();
      if (!unitList(level.units) || !record(level.upWeights) || !norm(level.upNorm)) return false;
    }
    return record(h.maskProjection);
  }

private:
  bool fail() {
    remaining_ = -1;
    return false;
  }

  const std::uint8_t* p_;
  // Signed and 64 bits wide, so that -1 can mark failure next to every accepted length.
  std::int64_t remaining_;
};

// Only norm1 has cin entries, because it normalizes the unit's input; the others follow a
// convolution or frequency step with c1 channels. Comparing scale is enough, as foldNorm gives
// bias the same size. For 512 rows the frequency matrices are {128, 512} and {512, 128}.
bool unitShapes(const UnitRecord& u, std::uint32_t cin, std::uint32_t c1, std::uint32_t rows) {
  return u.shortcut.hasShape({c1, cin}) && u.convA.hasShape({c1, cin, 3, 3}) && u.convB.hasShape({c1, c1, 3, 3}) &&
         u.norm1.scale.size() == cin && u.norm2.scale.size() == c1 && u.norm3.scale.size() == c1 &&
         u.norm4.scale.size() == c1 && u.freqDown.hasShape({rows / 4, rows}) && u.freqUp.hasShape({rows, rows / 4});
}

bool uniformUnits(const std::vector<UnitRecord>& units, std::uint32_t c, std::uint32_t rows) {
  for (const auto& u : units)
    if (!unitShapes(u, c, c, rows)) return false;
  return true;
}

}  // namespace

const char* readLayerFile(const void* payload, std::uint32_t length, LayerFile& out) {
  out = LayerFile{};
  // The stream's byte count is a signed 32-bit quantity: 2 GiB or more is refused like a
  // payload too short to hold a stage count.
  if (!payload || static_cast<std::int32_t>(length) <= 3) return kInvalidModelFormat;
  try {
    Reader r(static_cast<const std::uint8_t*>(payload), length);
    std::uint32_t stages;
    if (!r.count(stages, 1, kMaxStages) || !r.encoder(out)) return kInvalidModelFormat;
    // Counting from 1 skips the encoder: a stage count of 4 reads three heads, and 1 reads none,
    // which checkNetwork refuses.
    for (std::uint32_t i = 1; i < stages; ++i)
      if (!r.head(out.heads.emplace_back())) return kInvalidModelFormat;
    return nullptr;
  } catch (const std::bad_alloc&) {
    out = LayerFile{};
    return kOutOfMemory;
  }
}

const char* checkNetwork(const LayerFile& f, const NetworkShapes& shapes) {
  const auto& in = shapes.input;
  const auto& out = shapes.output;
  const unsigned frames = in[2];
  if (shapes.fp16 || shapes.complexdim) return kInvalidModelFormat;
  // Four levels each halve the steps, so 16 frames leave exactly one step at the bottleneck.
  if (frames == 0 || frames % 16 != 0 || frames > kMaxFrames) return kInvalidModelFormat;
  if (in[0] != 1 || in[1] != 4 || (in[3] != kBins && in[3] != kBins + 1)) return kInvalidModelFormat;
  if (out[1] != 4 || out[2] != frames || out[3] != in[3]) return kInvalidModelFormat;
  // The engine writes 3 stems for 3 heads and 1 otherwise; the streaming core expects S - 1 of
  // them for S >= 2 (it derives the last stem) and S for S = 1.
  const std::size_t heads = f.heads.size();
  const bool fits = (heads == 3 && out[0] == 4) || (heads == 1 && (out[0] == 1 || out[0] == 2));
  if (!fits) return kInvalidModelFormat;

  if (f.levels.size() != kLevels) return kInvalidModelFormat;
  for (unsigned l = 0; l < kLevels; ++l) {
    const auto& level = f.levels[l];
    const unsigned c = levelChannels(l), rows = kRows0 >> l;
    // Units alternate between two buffers, and encode expects the result back in the level's own
    // tensor, which needs an even count. Heads have no such rule because decode follows the
    // pointer to the latest result.
    if (level.units.size() % 2 != 0 || !uniformUnits(level.units, c, rows)) return kInvalidModelFormat;
    if (level.downNorm.scale.size() != c || !level.downWeights.hasShape({levelChannels(l + 1), c, 2, 2}))
      return kInvalidModelFormat;
  }
  if (!f.inputProjection.hasShape({48, 16})) return kInvalidModelFormat;
  if (f.bottleneck.size() % 2 != 0 || !uniformUnits(f.bottleneck, levelChannels(kLevels), kRows0 >> kLevels))
    return kInvalidModelFormat;

  for (const auto& h : f.heads) {
    if (h.levels.size() != kLevels) return kInvalidModelFormat;
    for (unsigned j = 0; j < kLevels; ++j) {
      const auto& level = h.levels[j];
      // Head levels run from the deepest upwards: j = 0 gives k = 3, c = 120, cin = 144 and 64
      // rows.
      const unsigned k = kLevels - 1 - j, c = levelChannels(k), cin = levelChannels(k + 1), rows = kRows0 >> k;
      if (!level.upWeights.hasShape({cin, c, 2, 2}) || level.upNorm.scale.size() != cin) return kInvalidModelFormat;
      // The first unit takes twice the channels, since up-sampling joins its own output with the
      // encoder's level; at k = 3 it maps 240 channels to 120. Index 0 exists because the reader
      // refuses empty unit lists.
      if (!unitShapes(level.units[0], 2 * c, c, rows)) return kInvalidModelFormat;
      for (std::size_t i = 1; i < level.units.size(); ++i)
        if (!unitShapes(level.units[i], c, c, rows)) return kInvalidModelFormat;
    }
    if (!h.maskProjection.hasShape({16, 48})) return kInvalidModelFormat;
  }
  return nullptr;
}

}  // namespace sv::cpu
