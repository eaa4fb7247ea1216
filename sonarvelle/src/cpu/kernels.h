// AVX2/FMA kernels of the CPU engine. Tensors are [f][t][c] (frequency row, time step, channel;
// channel fastest) unless stated; weights come in the packed layouts of packing.h. Every
// pointer that is read or written with vector loads is 32-byte aligned; channel counts are
// multiples of 8 and the kernels' other multiples are stated per function. The caller owns all
// storage: no kernel allocates. Channel ranges [c0, c1) are multiples of 8 (channel groups).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sv::cpu::kernels {

// Thread scratch: three live output rows of T time steps x 8 channels for the 3x3 kernels; the
// frequency block keeps a (2 steps x F x 8) at 0 and b (2 x F/4 x 8) at 24·F. This is what a
// thread needs for a unit of F rows and at most T time steps.
constexpr std::size_t threadScratchFloats(std::uint32_t F, std::uint32_t T) {
  return std::max<std::size_t>(std::size_t{3} * T * 8, std::size_t{28} * F);
}

// level0[f][t][c] = sum over p < 4, s < 4 of X[p][t][512s + f] * W[c][4p + s]; X is 4 planes of
// frames x 2048; W the packed [16][48] projection. `inter` holds frames x 512 x 48 floats.
void projectSpectrum(const float* X, float* level0, float* inter, const float* packedW, std::uint32_t frames);

// out = S·in per position (C1 channels); then in := ReLU(scale1·in + bias1) (Cin channels).
// F a multiple of 8.
void shortcutAndNorm(float* in, float* out, std::uint32_t F, std::uint32_t T, std::uint32_t Cin, std::uint32_t C1,
                     const float* packedShortcut, const float* scale1, const float* bias1);

// h = conv3x3(x, W) for output channels [c0, c1), stored blocked: group·8TF + t·8F + f·8.
// F >= 2, T <= 4096.
void conv3x3Blocked(const float* x, const float* packedW, float* h, std::uint32_t F, std::uint32_t T,
                    std::uint32_t Cin, std::uint32_t c0, std::uint32_t c1, float* scratch);

// For channels [c0, c1): a = N2(h), b = N3(D·a) along frequency, g = N4(h + U·b) written to
// g[f][t][c] with C1 channels. F a multiple of 16.
void frequencyBlock(const float* h, std::uint32_t C1, std::uint32_t F, std::uint32_t T, float* g,
                    const float* scale2, const float* bias2, const float* scale3, const float* bias3,
                    const float* scale4, const float* bias4, float* scratch, const float* packedDown,
                    const float* packedUp, std::uint32_t c0, std::uint32_t c1);

// out[f][t][c0..c1) += conv3x3(g, W); g has Cin channels, out a channel stride of outStride.
void conv3x3Accumulate(const float* g, const float* packedW, float* out, std::uint32_t F, std::uint32_t T,
                       std::uint32_t Cin, std::uint32_t c0, std::uint32_t c1, std::uint32_t outStride, float* scratch);

// y[fo][to][co] = sum W[co][ci][a][b]·N(x)[2fo + b][2to + a][ci]; F/2 even, Cout a multiple of 24,
// T_out = T / 2 (floor). `gather` holds 8·Cin floats.
void downsample2x2(const float* x, std::uint32_t F, std::uint32_t T, std::uint32_t Cin, std::uint32_t Cout,
                   const float* packedW, const float* scale, const float* bias, float* y, float* gather);

// y[2f + b][2t + a][co] = sum W[ci][co][a][b]·N(x)[f][t][ci] for co < Cout, then the Cout skip
// channels appended: y has 2F x 2T x 2·Cout. Cout a multiple of 24. `act` holds F·T·Cin floats.
void upsample2x2(const float* x, std::uint32_t F, std::uint32_t T, std::uint32_t Cin, std::uint32_t Cout,
                 const float* packedW, const float* scale, const float* bias, const float* skip, float* y, float* act);

// mask[p][t][512s + f] = sum over c < 48 of W[4p + s][c]·max(y[f][t][c], 0); W packed [48][16].
void projectMask(const float* y, const float* packedW, float* mask, std::uint32_t frames);

// Complex products per audio channel: stem i = X ⊙ mask i, for `count` masks, each stem
// 4 x frames x 2048 floats after the previous one.
void applyMasks(const float* X, const float* const* masks, unsigned count, std::uint32_t frames, float* out);

}  // namespace sv::cpu::kernels
