// The CPU engine's network: an encoder that turns the complex spectrum of a chunk into five
// feature levels, and one or three mask heads that climb back up with skip connections and
// produce complex masks over 2048 bins, multiplied onto the input.
//
//   level l: 512 >> l rows x frames >> l steps x (48 + 24 l) channels, l = 0 .. 4
//
// All storage (weights, level and working tensors, every thread's scratch) is allocated by
// `load`; `run` allocates nothing. One worker pool computes every layer: each kernel is split
// into as many shares as the pool has threads (rows, or channel groups x time steps).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "cpu/cpu_tensor.h"
#include "cpu/kernels.h"
#include "cpu/layer_file.h"
#include "cpu/worker_pool.h"

namespace sv::cpu {

// Folded norm arrays, zero-padded to a multiple of 16 channels (a kernel set's widest group).
struct CpuBatchNorm {
  AlignedBuffer<float> scale, bias;
  bool load(const FoldedNorm& n);
};

// Timing hooks for the benchmark: stages of the network (begin/end on the calling thread) and,
// inside residual units, the calling thread's own compute time per part (0 shortcut and input
// norm, 1 convA, 2 frequency block, 3 convB), without the waits at the end of each part.
struct CpuProbe {
  virtual ~CpuProbe() = default;
  virtual void begin(const char* stage, int level) = 0;
  virtual void end() = 0;
  virtual void unitPart(int part, double seconds) = 0;
};

// One residual unit: o = S·x; x' = N1(x); h = conv3x3(x', A); b = N3(D·N2(h)) along frequency;
// g = N4(h + U·b); out = o + conv3x3(g, B). Overwrites its input (x', then g with C1 channels).
//
// Four parts, each split over the pool's threads and ending when every share is done: part k
// reads what all threads wrote in part k - 1 (the 3x3 convolutions read neighbouring rows, the
// frequency block whole columns of h):
//   0  shortcut and input norm   rows             o = S·x, x := N1(x)
//   1  convA                     groups x rows    h = conv3x3(x, A), blocked per channel group
//   2  frequency block           groups x steps   g = N4(h + U·N3(D·N2(h))), into x's storage
//   3  convB                     groups x rows    out = o + conv3x3(g, B)
class CpuConvUnit {
public:
  // Packs the weights for the kernel set. Returns null or kOutOfMemory.
  const char* load(const UnitRecord& r, const KernelSet& kernels, std::uint32_t maxSteps);
  // in {1, F, T, Cin} -> out {1, F, T, C1}; scratch holds C1·T·F floats (h, blocked, channels
  // rounded up to the group width).
  void forward(CpuTensor& in, CpuTensor& out, CpuTensor& scratch, CpuWorkerPool& pool);

  std::uint32_t inChannels() const { return cin_; }
  std::uint32_t outChannels() const { return c1_; }
  std::uint32_t rows() const { return rows_; }
  void setProbe(CpuProbe* p) { probe_ = p; }

private:
  static void part(void* self, unsigned chunk, unsigned thread);

  const KernelSet* k_ = nullptr;
  std::uint32_t cin_ = 0, c1_ = 0, rows_ = 0, maxSteps_ = 0;
  CpuTensor shortcut_, convA_, convB_, freqDown_, freqUp_;
  CpuBatchNorm norm1_, norm2_, norm3_, norm4_;
  // During forward: the tensors of the call and the part being run.
  float* in_ = nullptr;
  float* out_ = nullptr;
  float* h_ = nullptr;
  std::uint32_t t_ = 0;
  int part_ = 0;
  // The chunks of the parts for this call's T: rows (part 0), channel groups x rows (parts 1 and
  // 3), groups x steps (part 2).
  Chunks rowChunks_{}, convRows_{}, items_{};
  unsigned groups_ = 0;
  CpuWorkerPool* pool_ = nullptr;
  CpuProbe* probe_ = nullptr;
};

using CpuUnitList = std::vector<std::unique_ptr<CpuConvUnit>>;

struct CpuScaleConv {
  CpuTensor weights;  // packed 2x2 (down or up layout)
  CpuBatchNorm norm;
};

class CpuNetwork {
public:
  // Reads and checks the layer file for the separator's shapes and loads the network, computed
  // by up to `threads` threads (the caller and min(threads - 1, 7) workers) with the kernel set
  // `kernels` (null: the best this processor supports). Returns null, kInvalidModelFormat or
  // kOutOfMemory.
  const char* load(const void* payload, std::uint32_t length, const NetworkShapes& shapes, unsigned threads,
                   const KernelSet* kernels = nullptr);

  // input: 4 x frames x 2048 floats; output: stems() x that many, or null (computed, not delivered).
  void run(const float* input, float* output);

  unsigned frames() const { return frames_; }
  unsigned heads() const { return static_cast<unsigned>(heads_.size()); }
  unsigned stems() const { return heads() == 3 ? 3 : 1; }
  unsigned threads() const { return pool_.threads(); }
  const KernelSet& kernels() const { return *k_; }

  // Timing hooks for the benchmark (null: none, the default).
  void setProbe(CpuProbe* p);

private:
  struct Head {
    std::array<CpuUnitList, kLevels> units;
    std::array<CpuScaleConv, kLevels> up;
    CpuTensor maskProjection;
    CpuTensor mask;
  };

  const char* loadUnits(const std::vector<UnitRecord>& records, CpuUnitList& out);
  void runUnits(CpuUnitList& units, CpuTensor*& current, CpuTensor*& other, CpuTensor& scratch, int level);
  void encode(const float* input);
  void decode(Head& head);
  unsigned chunks() const;  // how many chunks a kernel call is cut into

  const KernelSet* k_ = nullptr;
  unsigned frames_ = 0;
  CpuWorkerPool pool_;
  // Encoder.
  std::array<CpuUnitList, kLevels> encoderUnits_;
  std::array<CpuScaleConv, kLevels> down_;
  CpuTensor inputProjection_;
  CpuUnitList bottleneck_;
  std::array<CpuTensor, kLevels + 1> levels_;
  // Heads, then the working tensors.
  std::vector<Head> heads_;
  CpuTensor work0_, work1_, work2_;
  CpuProbe* probe_ = nullptr;
};

// Logical processors available to this process (affinity mask), at least 1.
unsigned logicalProcessors();

// Makes and loads a network (threads 0: logicalProcessors()); null with *error set on failure.
// These two are what the baseline-built CpuBackend calls, after its processor check.
CpuNetwork* createNetwork(const void* payload, std::uint32_t length, const NetworkShapes& shapes, unsigned threads,
                          const char** error);
void destroyNetwork(CpuNetwork* network);

}  // namespace sv::cpu
