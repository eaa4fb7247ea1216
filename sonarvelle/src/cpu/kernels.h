// The CPU engine's kernels, in two sets chosen once when a network is loaded: AVX-512 (16-lane
// channel groups) where the processor and the OS support it, else AVX2/FMA (8 lanes). Both sets
// compute the same formulas; they differ in summation grouping, so their results differ in the
// last bits, while within one set the result never depends on how the work is split.
//
// Tensors are [f][t][c] (frequency row, time step, channel; channel fastest) unless stated;
// weights come in the packed layouts of packing.h, made for the set's group width W. Channel
// groups are W lanes; a channel count that is not a multiple of W ends in a narrower group,
// whose weights and norms are zero-padded to W. Pointers need no particular alignment. No kernel
// allocates: the caller owns every buffer, including the thread's scratch.
//
// Every kernel computes one share of its output, given as a range of rows or items, so that the
// threads of a pool can split it: each output element is summed by one thread, in an order that
// does not depend on the range it fell into.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sv::cpu {

struct KernelSet {
  const char* name;  // "avx512" or "avx2", as the benchmark prints it
  unsigned width;    // W: lanes per channel group

  // level0[f][t][c] = sum over p < 4, s < 4 of X[p][t][512s + f]·W[c][4p + s] for rows [f0, f1);
  // X is 4 planes of frames x 2048, W the packed [16][48] projection.
  void (*projectSpectrum)(const float* X, float* level0, const float* packedW, std::uint32_t frames, std::uint32_t f0,
                          std::uint32_t f1);

  // For rows [f0, f1) (multiples of 8): out = S·in per position (C1 channels), then
  // in := ReLU(scale1·in + bias1) (Cin channels).
  void (*shortcutAndNorm)(float* in, float* out, std::uint32_t F, std::uint32_t T, std::uint32_t Cin,
                          std::uint32_t C1, const float* packedShortcut, const float* scale1, const float* bias1,
                          std::uint32_t f0, std::uint32_t f1);

  // h = conv3x3(x, W) for output rows [f0, f1) and channels [c0, c1) of C1 (c0, c1 multiples
  // of W, or c1 = C1), stored blocked: the group of channels from c at c·T·F, then
  // (t·F + f)·W + lane (padding lanes included).
  void (*conv3x3Blocked)(const float* x, const float* packedW, float* h, std::uint32_t F, std::uint32_t T,
                         std::uint32_t Cin, std::uint32_t C1, std::uint32_t c0, std::uint32_t c1, std::uint32_t f0,
                         std::uint32_t f1, float* scratch);

  // For items [i0, i1) of groups x T (item = group·T + t): a = N2(h), b = N3(D·a) along
  // frequency, g = N4(h + U·b) written to g[f][t][c] with C1 channels. F a multiple of 16.
  void (*frequencyBlock)(const float* h, std::uint32_t C1, std::uint32_t F, std::uint32_t T, float* g,
                         const float* scale2, const float* bias2, const float* scale3, const float* bias3,
                         const float* scale4, const float* bias4, float* scratch, const float* packedDown,
                         const float* packedUp, std::uint32_t i0, std::uint32_t i1);

  // out[f][t][c0..c1) += conv3x3(g, W) for output rows [f0, f1) (channels as above); g has Cin
  // channels, out C1 of them with a channel stride of outStride.
  void (*conv3x3Accumulate)(const float* g, const float* packedW, float* out, std::uint32_t F, std::uint32_t T,
                            std::uint32_t Cin, std::uint32_t C1, std::uint32_t c0, std::uint32_t c1, std::uint32_t f0,
                            std::uint32_t f1, std::uint32_t outStride, float* scratch);

  // y[fo][to][co] = sum W[co][ci][a][b]·N(x)[2fo + b][2to + a][ci] for output rows [fo0, fo1)
  // (even); Cout a multiple of 24, T_out = T / 2 (floor). `gather` holds 32·Cin floats.
  void (*downsample2x2)(const float* x, std::uint32_t F, std::uint32_t T, std::uint32_t Cin, std::uint32_t Cout,
                        const float* packedW, const float* scale, const float* bias, float* y, float* gather,
                        std::uint32_t fo0, std::uint32_t fo1);

  // For input rows [f0, f1): y[2f + b][2t + a][co] = sum W[ci][co][a][b]·N(x)[f][t][ci] for
  // co < Cout, then the Cout skip channels appended (y has 2F x 2T x 2·Cout). Cout a multiple
  // of 24, W packed per group of W channels (packing.h); `act` holds F·T·Cin floats (this
  // share's rows are written and read).
  void (*upsample2x2)(const float* x, std::uint32_t F, std::uint32_t T, std::uint32_t Cin, std::uint32_t Cout,
                      const float* packedW, const float* scale, const float* bias, const float* skip, float* y,
                      float* act, std::uint32_t f0, std::uint32_t f1);

  // mask[p][t][512s + f] = sum over c < 48 of W[4p + s][c]·max(y[f][t][c], 0) for rows [f0, f1)
  // (multiples of 4); W packed [48][16].
  void (*projectMask)(const float* y, const float* packedW, float* mask, std::uint32_t frames, std::uint32_t f0,
                      std::uint32_t f1);

  // Complex products per audio channel for bins [i0, i1) of every plane (multiples of 16):
  // stem i = X ⊙ mask i, for `count` masks, each stem 4 x frames x 2048 floats after the last.
  void (*applyMasks)(const float* X, const float* const* masks, unsigned count, std::uint32_t frames, float* out,
                     std::size_t i0, std::size_t i1);
};

const KernelSet& avx2Kernels();
const KernelSet& avx512Kernels();  // run only where cpuFeatures().avx512 holds

enum class KernelChoice { best, avx2, avx512 };

// The set a network loads with: `best` picks AVX-512 where the processor and the OS support it,
// else AVX2. Null when the choice is a set this processor lacks (tests skip those).
const KernelSet* selectKernels(KernelChoice choice);

// Thread scratch: three live output rows of T time steps x W lanes for the 3x3 kernels; the
// frequency block keeps a (4 steps x F x W) at 0 and b (4 x F/4 x W) after it; the down-sampling
// gathers 4 rows x 8 steps of up to 144 channels.
constexpr std::size_t threadScratchFloats(std::uint32_t F, std::uint32_t T, unsigned W) {
  return std::max({std::size_t{3} * T * W, std::size_t{5} * F * W, std::size_t{32} * 144});
}

}  // namespace sv::cpu
