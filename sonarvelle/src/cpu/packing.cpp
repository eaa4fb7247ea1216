#include "cpu/packing.h"

namespace sv::cpu {
namespace {

// The record's dims, with the first one rounded up to `rows` (zero-filled storage).
bool like(const Record& r, CpuTensor& out, unsigned rows = 0) {
  const std::uint32_t d0 = rows ? rows : r.dims[0];
  switch (r.rank) {
    case 2: return out.create({d0, r.dims[1]});
    case 4: return out.create({d0, r.dims[1], r.dims[2], r.dims[3]});
    default: return false;
  }
}

unsigned roundUp(unsigned n, unsigned m) { return (n + m - 1) / m * m; }

// Rows [r0, r0 + h) of a [R][K] matrix, column by column; rows past R are zeros.
float* panel(const Record& r, unsigned r0, unsigned h, float* dst) {
  const unsigned k = r.dims[1];
  for (unsigned c = 0; c < k; ++c)
    for (unsigned i = 0; i < h; ++i)
      *dst++ = r0 + i < r.dims[0] ? r.values[static_cast<std::size_t>(r0 + i) * k + c] : 0.f;
  return dst;
}

}  // namespace

bool packPanels48(const Record& r, CpuTensor& out) {
  if (r.rank != 2 || !like(r, out)) return false;
  float* dst = out.data();
  unsigned r0 = 0;
  const unsigned rows = r.dims[0];
  while (rows - r0 > 48) {
    dst = panel(r, r0, 48, dst);
    r0 += 48;
  }
  panel(r, r0, rows - r0, dst);
  return true;
}

bool packPanels(const Record& r, unsigned panelRows, CpuTensor& out, bool padRows) {
  if (r.rank != 2 || (!padRows && r.dims[0] % panelRows != 0)) return false;
  const unsigned rows = roundUp(r.dims[0], panelRows);
  if (!like(r, out, rows)) return false;
  float* dst = out.data();
  for (unsigned r0 = 0; r0 < rows; r0 += panelRows) dst = panel(r, r0, panelRows, dst);
  return true;
}

bool packConv3x3(const Record& r, unsigned width, CpuTensor& out) {
  const unsigned o = r.dims[0], in = r.dims[1];
  if (!r.hasShape({o, in, 3, 3}) || o % 8 != 0 || !like(r, out, roundUp(o, width))) return false;
  float* dst = out.data();
  for (unsigned g = 0; g < o; g += width)
    for (unsigned ci = 0; ci < in; ++ci)
      for (unsigned k = 0; k < 9; ++k)  // k = 3a + b, matching the record's [a][b] order
        for (unsigned i = 0; i < width; ++i)
          *dst++ = g + i < o ? r.values[(static_cast<std::size_t>(g + i) * in + ci) * 9 + k] : 0.f;
  return true;
}

namespace {
// Sections of the 2x2 layouts as (a, b): down walks time first, up frequency first.
constexpr unsigned kDownSections[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
constexpr unsigned kUpSections[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
}  // namespace

bool packDown2x2(const Record& r, CpuTensor& out) {
  const unsigned o = r.dims[0], in = r.dims[1];
  if (!r.hasShape({o, in, 2, 2}) || o % 24 != 0 || !like(r, out)) return false;
  float* dst = out.data();
  for (unsigned blk = 0; blk < o; blk += 24)
    for (const auto& s : kDownSections)
      for (unsigned ci = 0; ci < in; ++ci)
        for (unsigned i = 0; i < 24; ++i)
          *dst++ = r.values[((static_cast<std::size_t>(blk + i) * in + ci) * 2 + s[0]) * 2 + s[1]];
  return true;
}

bool packUp2x2(const Record& r, unsigned width, CpuTensor& out) {
  const unsigned in = r.dims[0], o = r.dims[1];
  if (!r.hasShape({in, o, 2, 2}) || o % 24 != 0) return false;
  // Storage for the padded output channels; the dims stay the record's.
  if (!out.create({in, roundUp(o, width), 2, 2})) return false;
  out.dims[1] = o;
  float* dst = out.data();
  for (unsigned g = 0; g < o; g += width)
    for (const auto& s : kUpSections)
      for (unsigned ci = 0; ci < in; ++ci)
        for (unsigned i = 0; i < width; ++i)
          *dst++ = g + i < o ? r.values[((static_cast<std::size_t>(ci) * o + g + i) * 2 + s[0]) * 2 + s[1]] : 0.f;
  return true;
}

}  // namespace sv::cpu
