/*
 * Computes the whole network with plain scalar loops, as the result that the tests hold the fast
 * kernels against. Activations are stored as [frequency][time][channel] with the channels
 * contiguous, and each step returns a new one, so no state is shared between calls. The spectrum
 * is projected to 48 channels, passes through four levels of units and down-sampling and then the
 * bottleneck; each head climbs back up using the saved levels and ends in a mask that multiplies
 * the input spectrum. Several loops add straight into a new Act and so need it to start at zero.
 */
#include "reference.h"

#include <algorithm>

namespace sv::cpu::ref {

namespace {
// The comparison is false for NaN too, so NaN becomes 0.
float relu(float v) { return v > 0.f ? v : 0.f; }
}  // namespace

Act normRelu(const Act& x, const FoldedNorm& n) {
  Act y = x;
  for (std::size_t i = 0; i < y.v.size(); ++i) {
    // Channels are the innermost dimension, so the remainder gives the channel: with C = 48,
    // element 50 belongs to channel 2.
    const std::size_t c = i % x.C;
    y.v[i] = relu(n.scale[c] * x.v[i] + n.bias[c]);
  }
  return y;
}

// A 1x1 convolution with weights [out][in], with neither bias nor activation. x must have as many
// channels as the second dimension of s.
Act shortcut(const Act& x, const Record& s) {
  const unsigned c1 = s.dims[0], cin = s.dims[1];
  Act y(x.F, x.T, c1);
  for (unsigned f = 0; f < x.F; ++f)
    for (unsigned t = 0; t < x.T; ++t)
      for (unsigned co = 0; co < c1; ++co) {
        float acc = 0.f;
        for (unsigned ci = 0; ci < cin; ++ci) acc += s.values[co * cin + ci] * x.at(f, t, ci);
        y.at(f, t, co) = acc;
      }
  return y;
}

Act conv3x3(const Act& x, const Record& w) {
  const unsigned co = w.dims[0], ci = w.dims[1];
  // [a][b][ci][co] so that the innermost loop runs over contiguous output channels.
  std::vector<float> wt(static_cast<std::size_t>(9) * ci * co);
  // The record is [out][in][time][frequency], and k = 3 * time + frequency numbers the nine taps.
  for (unsigned o = 0; o < co; ++o)
    for (unsigned i = 0; i < ci; ++i)
      for (unsigned k = 0; k < 9; ++k) wt[(static_cast<std::size_t>(k) * ci + i) * co + o] = w.values[(o * ci + i) * 9 + k];
  Act y(x.F, x.T, co);
  for (unsigned f = 0; f < x.F; ++f)
    for (unsigned t = 0; t < x.T; ++t) {
      float* out = &y.at(f, t, 0);
      for (unsigned a = 0; a < 3; ++a)
        for (unsigned b = 0; b < 3; ++b) {
          // The kernel's first axis a runs over time and its second, b, over frequency. The
          // subtraction is done on signed values so that the row before row 0 becomes -1 and not a
          // huge unsigned number.
          const int fi = static_cast<int>(f + b) - 1, ti = static_cast<int>(t + a) - 1;
          // Neighbours outside the map are skipped, which equals padding with zeros and keeps the
          // output at F by T.
          if (fi < 0 || fi >= static_cast<int>(x.F) || ti < 0 || ti >= static_cast<int>(x.T)) continue;
          const float* in = &x.v[(static_cast<std::size_t>(fi) * x.T + ti) * x.C];
          const float* wk = &wt[static_cast<std::size_t>(3 * a + b) * ci * co];
          for (unsigned i = 0; i < ci; ++i)
            for (unsigned o = 0; o < co; ++o) out[o] += wk[i * co + o] * in[i];
        }
    }
  return y;
}

// Mixes along frequency through a quarter of the rows, for example 512 to 128 and back, separately
// for each time step and channel.
Act frequencyMix(const Act& h, const UnitRecord& u) {
  const unsigned F = h.F, Q = F / 4;
  const Act a = normRelu(h, u.norm2);
  Act b(Q, h.T, h.C);
  for (unsigned j = 0; j < Q; ++j)
    for (unsigned f = 0; f < F; ++f) {
      const float d = u.freqDown.values[j * F + f];
      for (unsigned t = 0; t < h.T; ++t)
        for (unsigned c = 0; c < h.C; ++c) b.at(j, t, c) += d * a.at(f, t, c);
    }
  b = normRelu(b, u.norm3);
  // The sum starts from h as it came in, not from the normalized copy a, so the mixing is a
  // residual on the raw activation.
  Act g = h;
  for (unsigned f = 0; f < F; ++f)
    for (unsigned j = 0; j < Q; ++j) {
      const float w = u.freqUp.values[f * Q + j];
      for (unsigned t = 0; t < h.T; ++t)
        for (unsigned c = 0; c < h.C; ++c) g.at(f, t, c) += w * b.at(j, t, c);
    }
  return normRelu(g, u.norm4);
}

// The shortcut takes x before norm1. frequencyMix already ends with norm4 and the activation, so
// its result goes straight into convB.
Act unit(const Act& x, const UnitRecord& u) {
  Act o = shortcut(x, u.shortcut);
  const Act h = conv3x3(normRelu(x, u.norm1), u.convA);
  const Act r = conv3x3(frequencyMix(h, u), u.convB);
  for (std::size_t i = 0; i < o.v.size(); ++i) o.v[i] += r.v[i];
  return o;
}

// A 2x2 convolution with stride 2, so the blocks do not overlap: output (3, 1) reads rows 6 and 7
// at times 2 and 3.
Act downsample(const Act& x, const FoldedNorm& n, const Record& w) {
  const unsigned co = w.dims[0], ci = w.dims[1];
  const Act xn = normRelu(x, n);
  Act y(x.F / 2, x.T / 2, co);
  for (unsigned fo = 0; fo < y.F; ++fo)
    for (unsigned to = 0; to < y.T; ++to)
      for (unsigned o = 0; o < co; ++o) {
        float acc = 0.f;
        for (unsigned i = 0; i < ci; ++i)
          for (unsigned a = 0; a < 2; ++a)
            for (unsigned b = 0; b < 2; ++b)
              acc += w.values[((o * ci + i) * 2 + a) * 2 + b] * xn.at(2 * fo + b, 2 * to + a, i);
        y.at(fo, to, o) = acc;
      }
  return y;
}

// A transposed 2x2 convolution with stride 2, whose weights have the input channel first. Each
// output cell has a single source cell, so it is assigned, not accumulated. skip must already have
// the doubled size and at least co channels.
Act upsample(const Act& x, const FoldedNorm& n, const Record& w, const Act& skip) {
  const unsigned ci = w.dims[0], co = w.dims[1];
  const Act xn = normRelu(x, n);
  Act y(2 * x.F, 2 * x.T, 2 * co);
  for (unsigned f = 0; f < x.F; ++f)
    for (unsigned t = 0; t < x.T; ++t)
      for (unsigned a = 0; a < 2; ++a)
        for (unsigned b = 0; b < 2; ++b)
          for (unsigned o = 0; o < co; ++o) {
            float acc = 0.f;
            for (unsigned i = 0; i < ci; ++i) acc += w.values[((i * co + o) * 2 + a) * 2 + b] * xn.at(f, t, i);
            y.at(2 * f + b, 2 * t + a, o) = acc;
          }
  // The skip fills the upper half of the channels, co to 2 * co - 1; the next unit's weights
  // depend on this order.
  for (unsigned f = 0; f < y.F; ++f)
    for (unsigned t = 0; t < y.T; ++t)
      for (unsigned o = 0; o < co; ++o) y.at(f, t, co + o) = skip.at(f, t, o);
  return y;
}

Act projectSpectrum(const float* X, unsigned frames, const Record& w) {
  Act y(512, frames, 48);
  for (unsigned f = 0; f < 512; ++f)
    for (unsigned t = 0; t < frames; ++t)
      for (unsigned c = 0; c < 48; ++c) {
        float acc = 0.f;
        // The 2048 bins are cut into four bands of 512, so 4 planes times 4 bands give 16 inputs
        // per channel. Bin 1300 is band 2, row 276.
        for (unsigned p = 0; p < 4; ++p)
          for (unsigned s = 0; s < 4; ++s)
            acc += X[(static_cast<std::size_t>(p) * frames + t) * 2048 + 512 * s + f] * w.values[c * 16 + 4 * p + s];
        y.at(f, t, c) = acc;
      }
  return y;
}

// Undoes the band layout of projectSpectrum. The activation is applied here because a unit ends in
// a plain sum.
void projectMask(const Act& y, const Record& w, float* mask) {
  for (unsigned f = 0; f < 512; ++f)
    for (unsigned t = 0; t < y.T; ++t)
      for (unsigned p = 0; p < 4; ++p)
        for (unsigned s = 0; s < 4; ++s) {
          float acc = 0.f;
          for (unsigned c = 0; c < 48; ++c) acc += w.values[(4 * p + s) * 48 + c] * relu(y.at(f, t, c));
          mask[(static_cast<std::size_t>(p) * y.T + t) * 2048 + 512 * s + f] = acc;
        }
}

void applyMask(const float* X, const float* m, unsigned frames, float* out) {
  const std::size_t plane = static_cast<std::size_t>(frames) * 2048;
  for (unsigned k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < plane; ++i) {
      // Planes 2k and 2k + 1 hold the real and imaginary parts of channel k. With x = 1 + 2i and m
      // = 3 + 4i the result is -5 + 10i.
      const float xr = X[2 * k * plane + i], xi = X[(2 * k + 1) * plane + i];
      const float mr = m[2 * k * plane + i], mi = m[(2 * k + 1) * plane + i];
      out[2 * k * plane + i] = xr * mr - xi * mi;
      out[(2 * k + 1) * plane + i] = xr * mi + xi * mr;
    }
}

void network(const LayerFile& file, const float* X, unsigned frames, float* out) {
  std::vector<Act> levels(5);
  Act cur = projectSpectrum(X, frames, file.inputProjection);
  for (unsigned l = 0; l < 4; ++l) {
    for (const auto& u : file.levels[l].units) cur = unit(cur, u);
    // Saved before down-sampling, so that the skip has the size the heads reach again on the way
    // up.
    levels[l] = cur;
    cur = downsample(cur, file.levels[l].downNorm, file.levels[l].downWeights);
  }
  for (const auto& u : file.bottleneck) cur = unit(cur, u);
  levels[4] = cur;
  const std::size_t stem = 4ull * frames * 2048;
  // Without exactly three heads, the first one alone is computed. out needs room for stems * stem
  // floats.
  const unsigned stems = file.heads.size() == 3 ? 3 : 1;
  std::vector<float> mask(stem);
  for (unsigned i = 0; i < stems; ++i) {
    const auto& head = file.heads[i];
    Act y = levels[4];
    for (unsigned j = 0; j < 4; ++j) {
      // The deepest skip comes first: j = 0 joins levels[3] and j = 3 joins levels[0].
      y = upsample(y, head.levels[j].upNorm, head.levels[j].upWeights, levels[3 - j]);
      for (const auto& u : head.levels[j].units) y = unit(y, u);
    }
    projectMask(y, head.maskProjection, mask.data());
    applyMask(X, mask.data(), frames, out + i * stem);
  }
}

}  // namespace sv::cpu::ref
