// The layer-file reader and the network checks: malformed streams, files the network cannot
// run, and the backend's name and error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "cpu/cpu_backend.h"
#include "cpu/layer_file.h"
#include "test_support.h"

namespace sv::cpu {
namespace {

using test::Bytes;
using tools::cpumodel::FieldMark;
using tools::cpumodel::NetSpec;

struct Marked {
  Bytes bytes;
  std::vector<FieldMark> marks;
};

// The file is written once, on the first call, and then shared. Tests that edit a field do so on
// their own copy, for which the recorded offsets stay right until bytes are inserted or erased
// before them.
const Marked& marked() {
  static const Marked m = [] {
    Marked r;
    NetSpec net;
    net.heads = 1;
    r.bytes = tools::cpumodel::writeLayerFile(net, &r.marks);
    return r;
  }();
  return m;
}

// The count n drops on marks of the wanted kind alone, because && stops before n-- for the others:
// n = 3 skips three such fields and returns the fourth. With no match the test is marked as
// failed, but it goes on with offset 0, which is where the stage count lies.
std::size_t nth(FieldMark::Kind kind, unsigned n = 0) {
  for (const auto& m : marked().marks)
    if (m.kind == kind && n-- == 0) return m.offset;
  ADD_FAILURE() << "no such field";
  return 0;
}

// An offset into a byte vector need not be aligned for a 32-bit access, hence memcpy. Nothing
// checks the range: offset + 4 must not pass the end of the buffer.
void put(Bytes& b, std::size_t offset, std::uint32_t v) { std::memcpy(&b[offset], &v, 4); }
std::uint32_t get(const Bytes& b, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, &b[offset], 4);
  return v;
}

// Offset of the rank field of vector n of the first batch norm (0 gamma, 1 beta, 2 mean, 3 var):
// the first rank-1 records of the file.
std::size_t firstNormVector(unsigned n) {
  // The rank test stands before n--, so records of other ranks do not use up the count. The offset
  // returned is that of the rank field; the length follows at + 4 and the values start at + 8.
  for (const auto& m : marked().marks)
    if (m.kind == FieldMark::kRank && get(marked().bytes, m.offset) == 1 && n-- == 0) return m.offset;
  ADD_FAILURE() << "no batch norm";
  return 0;
}

struct StreamCase {
  const char* name;
  // Edits a private copy of the valid file, changing its bytes or its length.
  std::function<void(Bytes&)> mutate;
  const char* expected;  // null: accepted
};

TEST(LayerFileReader, RefusesMalformedStreams) {
  // The size cases below treat firstDim + 4 as the second dimension of the same record, so the
  // first record of the file must have a rank of at least 2.
  const std::size_t firstRank = nth(FieldMark::kRank), firstDim = nth(FieldMark::kDim);
  const StreamCase cases[] = {
      {"whole file", [](Bytes&) {}, nullptr},
      {"trailing bytes", [](Bytes& b) { b.insert(b.end(), 1000, 0xAB); }, nullptr},
      {"3 bytes", [](Bytes& b) { b.resize(3); }, kInvalidModelFormat},
      {"only a stage count", [](Bytes& b) { b.resize(4); }, kInvalidModelFormat},
      {"stage count 0", [](Bytes& b) { put(b, 0, 0); }, kInvalidModelFormat},
      {"stage count 10", [](Bytes& b) { put(b, 0, 10); }, kInvalidModelFormat},
      {"level count 0", [](Bytes& b) { put(b, nth(FieldMark::kLevelCount), 0); }, kInvalidModelFormat},
      {"level count 1025", [](Bytes& b) { put(b, nth(FieldMark::kLevelCount), 1025); }, kInvalidModelFormat},
      {"unit count 0", [](Bytes& b) { put(b, nth(FieldMark::kUnitCount), 0); }, kInvalidModelFormat},
      {"unit count 1025", [](Bytes& b) { put(b, nth(FieldMark::kUnitCount), 1025); }, kInvalidModelFormat},
      {"unit count past the data", [](Bytes& b) { put(b, nth(FieldMark::kUnitCount, 3), 1024); }, kInvalidModelFormat},
      {"rank 0", [&](Bytes& b) { put(b, firstRank, 0); }, kInvalidModelFormat},
      {"rank 7", [&](Bytes& b) { put(b, firstRank, 7); }, kInvalidModelFormat},
      {"dimension 0", [&](Bytes& b) { put(b, firstDim, 0); }, kInvalidModelFormat},
      {"dimension 2^30 + 1", [&](Bytes& b) { put(b, firstDim, (1u << 30) + 1); }, kInvalidModelFormat},
      // [65536][16384] floats are 2^32 bytes: the byte size no longer fits 32 bits.
      {"record of 2^32 bytes",
       [&](Bytes& b) {
         put(b, firstDim, 65536);
         put(b, firstDim + 4, 16384);
       },
       kInvalidModelFormat},
      {"record of 2^32 - 4 bytes past the end",
       [&](Bytes& b) {
         // 65535 * 16384 floats still fit a 32-bit byte count, so nothing wraps here as it does in
         // the case above; the file simply ends long before the record would.
         put(b, firstDim, 65535);
         put(b, firstDim + 4, 16384);
       },
       kInvalidModelFormat},
      {"values cut short", [](Bytes& b) { b.resize(b.size() - 4); }, kInvalidModelFormat},
      {"cut inside a dimension", [&](Bytes& b) { b.resize(firstDim + 2); }, kInvalidModelFormat},
      // The first unit's norm1 with one beta value fewer than gamma has: the stream stays in
      // step, so only the length check catches it (folding would read past beta's end).
      {"norm beta shorter than gamma",
       [&](Bytes& b) {
         // The two edits belong together. With the length alone lowered, the next record would be
         // read four bytes too early, and the file could be refused for a reason other than the
         // unequal lengths.
         const std::size_t beta = firstNormVector(1);
         put(b, beta + 4, get(b, beta + 4) - 1);
         b.erase(b.begin() + static_cast<std::ptrdiff_t>(beta + 8), b.begin() + static_cast<std::ptrdiff_t>(beta + 12));
       },
       kInvalidModelFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one edit from leaking into the next, so the order of the cases
    // does not matter.
    Bytes b = marked().bytes;
    c.mutate(b);
    LayerFile f;
    const char* e = readLayerFile(b.data(), static_cast<std::uint32_t>(b.size()), f);
    if (c.expected) EXPECT_STREQ(e, c.expected);
    else EXPECT_EQ(e, nullptr);
  }
}

// The claimed lengths reach far past the real buffer, so the refusal has to come from the length
// itself, before any value is read on the strength of it.
TEST(LayerFileReader, RefusesLengthsOf2GiBAndMoreWithoutReading) {
  const Bytes& b = marked().bytes;
  LayerFile f;
  EXPECT_STREQ(readLayerFile(b.data(), 0x80000000u, f), kInvalidModelFormat);
  EXPECT_STREQ(readLayerFile(b.data(), 0xFFFFFFFFu, f), kInvalidModelFormat);
  EXPECT_STREQ(readLayerFile(nullptr, 100, f), kInvalidModelFormat);
}

TEST(LayerFileReader, FoldsBatchNorms) {
  // The arguments are gamma, beta, mean and variance. The first variance is 3.99999 because
  // folding adds 1e-5 before the root, which makes it 4. Without that term the scale would be
  // about 1.00000125, just outside the tolerance of 1e-6.
  const FoldedNorm n = foldNorm({2.f, 0.f}, {1.f, 3.f}, {0.5f, 7.f}, {3.99999f, 1.f});
  EXPECT_NEAR(n.scale[0], 1.f, 1e-6);   // 2 / sqrt(4)
  EXPECT_NEAR(n.bias[0], 0.5f, 1e-6);   // 1 - 1 * 0.5
  // A gamma of 0 gives a scale of 0, so the mean of 7 drops out and beta alone is left: 3 - 0 * 7
  // = 3.
  EXPECT_EQ(n.scale[1], 0.f);
  EXPECT_EQ(n.bias[1], 3.f);
}

// Files the reader accepts but the network cannot run, and separator shapes that do not match
// the engine's tensors: all refused before anything is built.
struct NetworkCase {
  const char* name;
  NetSpec net;
  // Both shapes are in the order batch, planes, frames, bins.
  std::array<unsigned, 4> in;
  std::array<unsigned, 4> out;
  bool fp16;
  bool complexdim = false;
};

// The other fields keep their defaults, so the result is the plain network that the comparison in
// the test below measures each case against.
NetSpec withHeads(unsigned heads) {
  NetSpec s;
  s.heads = heads;
  return s;
}

TEST(CpuBackendLoad, RefusesFilesAndShapesTheNetworkCannotRun) {
  using test::inShape;
  using test::outShape;
  // Starts from the one-head network and applies one edit, so that a refusal can be tied to that
  // edit.
  auto net = [](auto edit) {
    NetSpec s = withHeads(1);
    edit(s);
    return s;
  };
  // The frame counts probe separate limits. 24 halves to 12, 6 and 3 but not a fourth time, while
  // 4112 is 257 * 16 and divides evenly, so its size is what rules it out. The case with 5 levels
  // uses 32 frames, which can be halved five times, so the frame count is not to blame there.
  const NetworkCase cases[] = {
      {"half precision", withHeads(1), inShape(16), outShape(1, 16), true},
      // The core would lay out interleaved (re, im) pairs; the kernels read separate planes.
      {"interleaved complex pairs", withHeads(1), inShape(16), outShape(1, 16), false, true},
      {"frames 24", withHeads(1), inShape(24), outShape(1, 24), false},
      {"frames 4112", withHeads(1), inShape(4112), outShape(1, 4112), false},
      {"frames 0", withHeads(1), inShape(0), outShape(1, 0), false},
      {"mono input", withHeads(1), {1, 2, 16, 2049}, {1, 2, 16, 2049}, false},
      {"1024 bins", withHeads(1), {1, 4, 16, 1024}, {1, 4, 16, 1024}, false},
      {"batch of 2", withHeads(1), {2, 4, 16, 2049}, outShape(1, 16), false},
      {"output frames differ", withHeads(1), inShape(16), outShape(1, 32), false},
      {"1 head, 4 stems", withHeads(1), inShape(16), outShape(4, 16), false},
      {"3 heads, 3 stems", withHeads(3), inShape(16), outShape(3, 16), false},
      {"3 heads, 1 stem", withHeads(3), inShape(16), outShape(1, 16), false},
      {"2 heads, 2 stems", withHeads(2), inShape(16), outShape(2, 16), false},
      {"odd encoder units", net([](NetSpec& s) { s.encoderUnits = {2, 1, 2, 2}; }), inShape(16), outShape(1, 16), false},
      {"odd bottleneck", net([](NetSpec& s) { s.bottleneckUnits = 3; }), inShape(16), outShape(1, 16), false},
      {"5 levels", net([](NetSpec& s) { s.levels = 5; }), inShape(32), outShape(1, 32), false},
      {"3 levels", net([](NetSpec& s) { s.levels = 3; }), inShape(16), outShape(1, 16), false},
      {"256 rows", net([](NetSpec& s) { s.rows0 = 256; }), inShape(16), outShape(1, 16), false},
      {"40 channels", net([](NetSpec& s) { s.channels0 = 40; }), inShape(16), outShape(1, 16), false},
      {"channel step 16", net([](NetSpec& s) { s.channelStep = 16; }), inShape(16), outShape(1, 16), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only files that differ from the minimal network are written anew (this suite also runs
    // under the sanitizers).
    const NetSpec plain = withHeads(c.net.heads);
    // A case that edits some other field of NetSpec needs that field added here; otherwise it
    // would count as plain and be run on the unedited model.
    const bool isPlain = c.net.encoderUnits == plain.encoderUnits && c.net.bottleneckUnits == plain.bottleneckUnits &&
                         c.net.levels == plain.levels && c.net.rows0 == plain.rows0 &&
                         c.net.channels0 == plain.channels0 && c.net.channelStep == plain.channelStep;
    const Bytes b = isPlain ? test::minimalModel(c.net.heads) : tools::cpumodel::writeLayerFile(c.net);
    CpuBackend backend(b.data(), static_cast<std::uint32_t>(b.size()), false, c.in, c.out, c.fp16, c.complexdim);
    // The constructor reports failure through error instead of throwing, and the name must then be
    // an empty string, not null.
    EXPECT_STREQ(backend.error, kInvalidModelFormat);
    EXPECT_STREQ(backend.name, "");
  }
}

TEST(CpuBackendLoad, RefusesARecordReshapedWithTheSameValueCount) {
  // freqDown [128][512] of the first unit rewritten as [256][256]: the stream still parses.
  Bytes b = marked().bytes;
  bool found = false;
  for (const auto& m : marked().marks) {
    if (m.kind != FieldMark::kRank || get(b, m.offset) != 2) continue;
    // 128 * 512 and 256 * 256 are both 65536 values, so the record keeps its length and the later
    // records stay where they were.
    if (get(b, m.offset + 4) == 128 && get(b, m.offset + 8) == 512) {
      put(b, m.offset + 4, 256);
      put(b, m.offset + 8, 256);
      found = true;
      break;
    }
  }
  // Without a match the file would be unedited and would load, so the test stops here and does not
  // blame the network check.
  ASSERT_TRUE(found);
  LayerFile f;
  // The reader has to accept the edited file first; this shows that the refusal below comes from
  // the network's own check of the dimensions.
  ASSERT_EQ(readLayerFile(b.data(), static_cast<std::uint32_t>(b.size()), f), nullptr);
  CpuBackend backend(b.data(), static_cast<std::uint32_t>(b.size()), test::inShape(16), test::outShape(1, 16), false, 1);
  EXPECT_STREQ(backend.error, kInvalidModelFormat);
}

TEST(CpuBackendLoad, NamesItselfOnlyWhenLoaded) {
  const Bytes& one = test::minimalModel(1);
  // A file with one head serves one stem as well as two, so both output shapes must load.
  for (unsigned stems : {1u, 2u}) {
    CpuBackend backend(one.data(), static_cast<std::uint32_t>(one.size()), false, test::inShape(16),
                       test::outShape(stems, 16), false);
    EXPECT_EQ(backend.error, nullptr);
    EXPECT_STREQ(backend.name, "Sonarvelle CPU");
  }
  // Three bytes are too few for even the 4-byte stage count, so loading fails at the first field.
  CpuBackend bad(one.data(), 3, false, test::inShape(16), test::outShape(1, 16), false);
  EXPECT_STREQ(bad.error, kInvalidModelFormat);
  EXPECT_STREQ(bad.name, "");
}

}  // namespace
}  // namespace sv::cpu
