// The CPU engine's network: an encoder that turns the complex spectrum of a chunk into five
// feature levels, and one or three mask heads that climb back up with skip connections and
// produce complex masks over 2048 bins, multiplied onto the input.
//
//   level l: 512 >> l rows x frames >> l steps x (48 + 24 l) channels, l = 0 .. 4
//
// All storage (weights, level and working tensors, every thread's scratch) is allocated by
// `load`; `run` allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "cpu/cpu_tensor.h"
#include "cpu/layer_file.h"
#include "cpu/worker_pool.h"

namespace sv::cpu {

struct CpuBatchNorm {
  AlignedBuffer<float> scale, bias;
  bool load(const FoldedNorm& n);
};

// Timing hooks for the benchmark: stages of the network (begin/end on the calling thread) and,
// inside residual units, the calling thread's own compute time per part (0 shortcut and input
// norm, 1 convA, 2 frequency block, 3 convB), without the waits at the phase barriers.
struct CpuProbe {
  virtual ~CpuProbe() = default;
  virtual void begin(const char* stage, int level) = 0;
  virtual void end() = 0;
  virtual void unitPart(int part, double seconds) = 0;
};

// One residual unit: o = S·x; x' = N1(x); h = conv3x3(x', A); b = N3(D·N2(h)) along frequency;
// g = N4(h + U·b); out = o + conv3x3(g, B). Overwrites its input (x', then g with C1 channels).
class CpuConvUnit {
public:
  // Packs the weights, allocates every thread's scratch for up to `maxSteps` time steps and
  // starts `workers` threads. Returns null or kOutOfMemory.
  const char* load(const UnitRecord& r, unsigned workers, std::uint32_t maxSteps);
  // in {1, F, T, Cin} -> out {1, F, T, C1}; scratch holds C1·T·F floats (h, blocked).
  void forward(CpuTensor& in, CpuTensor& out, CpuTensor& scratch);

  std::uint32_t inChannels() const { return cin_; }
  std::uint32_t outChannels() const { return c1_; }
  unsigned workerCount() const { return pool_.workerCount(); }
  void setProbe(CpuProbe* p) { probe_ = p; }

private:
  static void phase(void* self, int phase, std::uint32_t c0, std::uint32_t c1, float* scratch);

  std::uint32_t cin_ = 0, c1_ = 0, rows_ = 0, maxSteps_ = 0;
  CpuTensor shortcut_, convA_, convB_, freqDown_, freqUp_;
  CpuBatchNorm norm1_, norm2_, norm3_, norm4_;
  AlignedBuffer<float> scratch_;
  // During forward: the tensors of the call.
  float* in_ = nullptr;
  float* out_ = nullptr;
  float* h_ = nullptr;
  std::uint32_t t_ = 0;
  CpuProbe* probe_ = nullptr;
  CpuWorkerPool pool_;
};

using CpuUnitList = std::vector<std::unique_ptr<CpuConvUnit>>;

struct CpuScaleConv {
  CpuTensor weights;  // packed 2x2 (down or up layout)
  CpuBatchNorm norm;
};

class CpuNetwork {
public:
  // Reads and checks the layer file for the separator's shapes and loads the network, every
  // unit computed by up to `threads` threads (the caller and threads - 1 workers, at most 7).
  // Returns null, kInvalidModelFormat or kOutOfMemory.
  const char* load(const void* payload, std::uint32_t length, const NetworkShapes& shapes, unsigned threads);

  // input: 4 x frames x 2048 floats; output: stems() x that many, or null (computed, not delivered).
  void run(const float* input, float* output);

  unsigned frames() const { return frames_; }
  unsigned heads() const { return static_cast<unsigned>(heads_.size()); }
  unsigned stems() const { return heads() == 3 ? 3 : 1; }
  unsigned workersPerUnit() const { return workersPerUnit_; }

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

  unsigned frames_ = 0, workersPerUnit_ = 0;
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
