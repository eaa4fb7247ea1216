/*
 * Generates a layer file in memory from a NetSpec. writeLayerFile creates a Writer, whose net()
 * walks the topology in file order: encoder levels, bottleneck, then the heads. Counts and
 * dimensions pass through u32, which can record their offsets, and float data passes through
 * tensor. The random weights come from one generator state seeded by the spec, so the order of
 * calls fixes both the layout and the values: moving or adding a random tensor changes the ones
 * after it.
 */
#include "layer_file_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sv::tools::cpumodel {
namespace {

// Good for one net() call, which moves the buffer out. The spec is held by reference and must
// outlive the writer; marks may be null.
class Writer {
public:
  Writer(const NetSpec& design, std::vector<FieldMark>* marks) : spec_(design), marks_(marks), state_(design.seed) {}

  std::vector<std::uint8_t> net() {
    if (spec_.heads < 1 || spec_.heads > 8) throw std::runtime_error("heads must be 1..8");
    if (!spec_.constantMasks.empty() && spec_.constantMasks.size() != spec_.heads)
      throw std::runtime_error("one constant mask gain per head");
    // The encoder and bottleneck together count as one stage, so 3 heads give 4.
    u32(spec_.heads + 1, FieldMark::kStageCount);
    const unsigned L = spec_.levels;
    u32(L, FieldMark::kLevelCount);
    for (unsigned l = 0; l < L; ++l) {
      // Levels past the fourth reuse the last entry of encoderUnits.
      units(spec_.encoderUnits[std::min(l, 3u)], channels(l), channels(l), rows(l), false);
      norm(channels(l));
      // Steps to the next level's width. At level 0 of the default net this is {72, 48, 2, 2} with
      // fan-in 48 * 4 = 192.
      weights({channels(l + 1), channels(l), 2, 2}, channels(l) * 4);
    }
    weights({spec_.channels0, 16}, 16);
    units(spec_.bottleneckUnits, channels(L), channels(L), rows(L), false);
    for (unsigned h = 0; h < spec_.heads; ++h) {
      const bool constant = !spec_.constantMasks.empty();
      u32(L, FieldMark::kLevelCount);
      for (unsigned j = 0; j < L; ++j) {
        // Heads run from the deepest level up: with L = 4, j = 0 gives k = 3 and j = 3 gives k =
        // 0.
        const unsigned k = L - 1 - j, n = spec_.headUnits[std::min(j, 3u)];
        // The first unit takes twice the level's channels. Only the level at k = 0 may end in the
        // constant unit.
        units(n, 2 * channels(k), channels(k), rows(k), constant && j + 1 == L);
        // Unlike the encoder's 2x2 tensor, the fan-in side is the first dimension here, and the
        // norm that follows has that same width.
        weights({channels(k + 1), channels(k), 2, 2}, channels(k + 1));
        norm(channels(k + 1));
      }
      if (constant) {
        // mask[p][t][512s + f] = sum_c W[4p + s][c]·y[c] with y[0] = kCentre, y[c > 0] = 0:
        // real planes (p = 0, 2) get gain, imaginary planes 0.
        std::vector<float> w(16 * spec_.channels0, 0.f);
        // Sets column 0 of the rows for planes 0 and 2. A gain of 0.25 is stored as 0.25 / 0.5 =
        // 0.5, and times the unit's 0.5 it gives 0.25 again.
        for (unsigned o : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u}) w[o * spec_.channels0] = spec_.constantMasks[h] / kCentre;
        tensor({16, spec_.channels0}, w);
      } else {
        weights({16, spec_.channels0}, spec_.channels0);
      }
    }
    return std::move(out_);
  }

private:
  static constexpr float kCentre = 0.5f;  // the constant the last unit of a constant head emits

  unsigned rows(unsigned l) const { return spec_.rows0 >> l; }
  // By default 48, 72, 96, 120 and 144 for levels 0 to 4.
  unsigned channels(unsigned l) const { return spec_.channels0 + spec_.channelStep * l; }

  // Must run before the field's bytes are appended, so that the offset is that of its first byte.
  void mark(FieldMark::Kind k) {
    if (marks_) marks_->push_back({k, out_.size()});
  }
  void u32(std::uint32_t v, FieldMark::Kind k) {
    mark(k);
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out_.insert(out_.end(), b, b + 4);
  }
  // The number of values must equal the product of dims. {72, 48, 2, 2} writes 20 bytes of rank
  // and dimensions, then 13824 floats.
  void tensor(std::initializer_list<unsigned> dims, const std::vector<float>& values) {
    u32(static_cast<std::uint32_t>(dims.size()), FieldMark::kRank);
    for (unsigned d : dims) u32(d, FieldMark::kDim);
    const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
    out_.insert(out_.end(), p, p + values.size() * 4);
  }

  // splitmix64 → uniform [-1, 1)
  float uniform() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The top 24 bits give 0 to 2^24 - 1, so the result runs from -1 to 1 - 2^-23, which a float
    // holds exactly and does not round up to 1.
    return static_cast<float>(static_cast<double>(z >> 40) / static_cast<double>(1ull << 23) - 1.0);
  }

  void weights(std::initializer_list<unsigned> dims, unsigned fanIn) {
    std::size_t n = 1;
    for (unsigned d : dims) n *= d;
    // A uniform value within ±b has variance b²/3, here 0.49 / fanIn, so a sum over fanIn inputs
    // does not grow with the width. Fan-in 192 gives a bound of 0.0875.
    const float bound = 0.7f * std::sqrt(3.f / static_cast<float>(fanIn));
    std::vector<float> v(n);
    for (auto& x : v) x = bound * uniform();
    tensor(dims, v);
  }
  void zeros(std::initializer_list<unsigned> dims) {
    std::size_t n = 1;
    for (unsigned d : dims) n *= d;
    tensor(dims, std::vector<float>(n, 0.f));
  }
  void vector(unsigned n, float centre, float spread) {
    std::vector<float> v(n);
    for (auto& x : v) x = centre + spread * uniform();
    tensor({n}, v);
  }
  void norm(unsigned n) {
    vector(n, 1.f, 0.2f);   // gamma
    vector(n, 0.f, 0.1f);   // beta
    vector(n, 0.f, 0.1f);   // running mean
    // Stays within 0.8 to 1.2, so it is never zero or negative.
    vector(n, 1.f, 0.2f);   // running variance
  }

  void units(unsigned count, unsigned cinFirst, unsigned c1, unsigned f, bool constantLast) {
    u32(count, FieldMark::kUnitCount);
    for (unsigned i = 0; i < count; ++i) {
      // Only the first unit sees the incoming width: 144 to 72, then 72 to 72.
      const unsigned cin = i == 0 ? cinFirst : c1;
      if (constantLast && i + 1 == count) constantUnit(cin, c1, f);
      else unit(cin, c1, f);
    }
  }

  // In file order: shortcut, convA, convB, four norms, then a pair of matrices that narrows the
  // rows to a quarter and back, 512 to 128 to 512.
  void unit(unsigned cin, unsigned c1, unsigned f) {
    weights({c1, cin}, cin);
    weights({c1, cin, 3, 3}, cin * 9);
    weights({c1, c1, 3, 3}, c1 * 9);
    norm(cin);
    norm(c1);
    norm(c1);
    norm(c1);
    weights({f / 4, f}, f);
    weights({f, f / 4}, f / 4);
  }

  // Output channel 0 is kCentre everywhere, the others 0: shortcut and convA are 0, norm4 maps
  // everything to 1 (gamma 0, beta 1), convB's centre tap from channel 0 to channel 0 is kCentre.
  void constantUnit(unsigned cin, unsigned c1, unsigned f) {
    // Shapes and order must match unit(), so that a reader walks both kinds alike.
    zeros({c1, cin});
    zeros({c1, cin, 3, 3});
    std::vector<float> b(static_cast<std::size_t>(c1) * c1 * 9, 0.f);
    // Flat index 1 * 3 + 1 = 4. The other taps are zero, so neighbouring positions add nothing.
    b[4] = kCentre;  // [0][0][a = 1][b = 1]
    tensor({c1, c1, 3, 3}, b);
    norm(cin);
    norm(c1);
    norm(c1);
    // With gamma 0 the input of this norm drops out and beta alone remains, so the three random
    // norms above cannot disturb the constant.
    tensor({c1}, std::vector<float>(c1, 0.f));  // gamma
    tensor({c1}, std::vector<float>(c1, 1.f));  // beta
    tensor({c1}, std::vector<float>(c1, 0.f));  // mean
    tensor({c1}, std::vector<float>(c1, 1.f));  // var
    weights({f / 4, f}, f);
    weights({f, f / 4}, f / 4);
  }

  const NetSpec& spec_;
  std::vector<FieldMark>* marks_;
  std::uint64_t state_;
  std::vector<std::uint8_t> out_;
};

}  // namespace

// Offsets are appended to marks without clearing it, and they count from the start of this file.
std::vector<std::uint8_t> writeLayerFile(const NetSpec& design, std::vector<FieldMark>* marks) {
  return Writer(design, marks).net();
}

}  // namespace sv::tools::cpumodel
