// Plain scalar versions of every layer of the CPU engine, written from the layer definitions
// and kept simple on purpose: the tests compare the vector kernels and the whole network with
// them. Tensors are [f][t][c] in std::vector<float>; weights are the file's row-major records.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/layer_file.h"

namespace sv::cpu::ref {

struct Act {
  unsigned F = 0, T = 0, C = 0;
  std::vector<float> v;
  Act() = default;
  Act(unsigned f, unsigned t, unsigned c) : F(f), T(t), C(c), v(static_cast<std::size_t>(f) * t * c, 0.f) {}
  float& at(unsigned f, unsigned t, unsigned c) { return v[(static_cast<std::size_t>(f) * T + t) * C + c]; }
  float at(unsigned f, unsigned t, unsigned c) const { return v[(static_cast<std::size_t>(f) * T + t) * C + c]; }
};

Act normRelu(const Act& x, const FoldedNorm& n);
Act shortcut(const Act& x, const Record& s);                  // [C1][Cin], per position
Act conv3x3(const Act& x, const Record& w);                   // [Co][Ci][3][3], zero border
Act frequencyMix(const Act& h, const UnitRecord& u);          // g = N4(h + U·N3(D·N2(h)))
Act unit(const Act& x, const UnitRecord& u);                  // the whole residual unit
Act downsample(const Act& x, const FoldedNorm& n, const Record& w);
Act upsample(const Act& x, const FoldedNorm& n, const Record& w, const Act& skip);
Act projectSpectrum(const float* X, unsigned frames, const Record& w);
void projectMask(const Act& y, const Record& w, float* mask);  // 4 x frames x 2048
void applyMask(const float* X, const float* mask, unsigned frames, float* out);

// The whole network: writes 3 stems for 3 heads, else 1.
void network(const LayerFile& file, const float* X, unsigned frames, float* out);

}  // namespace sv::cpu::ref
