// CpuBackend: the framework's own CPU inference engine behind InferenceBackend. The payload is
// a layer file (layer_file.h) describing the network of network.h; the engine computes it with
// vector kernels on the calling thread plus a few worker threads.
//
// This header and cpu_backend.cpp are built for baseline x86-64: construction checks the
// processor (cpu_features.h) before any code built for AVX2 runs.
#pragma once

#include <array>
#include <cstdint>

#include "inference_backend.h"

namespace sv {

namespace cpu {
class CpuNetwork;
}

class CpuBackend final : public InferenceBackend {
public:
  // payload: the layer file inside the decrypted container (read during construction only).
  // frames = inputShape[2]; the shapes and flags must be those of a CPU model (input
  // {1, 4, frames, 2048|2049}, stems that fit the heads, no half precision, separate real and
  // imaginary planes rather than interleaved pairs). On failure `error` is set
  // ("invalid model format", "out of memory", or cpu::kNoAvx2Fma on a processor without AVX2
  // and FMA), the name stays empty and the backend must not be run. The engine computes on
  // as many threads as the process may run on (its affinity mask), at most 8: the calling
  // thread and up to 7 workers of one pool, which live until the backend is destroyed.
  CpuBackend(const void* payload, std::uint32_t payloadLength, bool cpuOnly, const std::array<unsigned, 4>& inputShape,
             const std::array<unsigned, 4>& outputShape, bool fp16, bool complexdim = false);
  // The same with an explicit thread count (the caller plus threads - 1 workers), for tests and
  // benchmarks.
  CpuBackend(const void* payload, std::uint32_t payloadLength, const std::array<unsigned, 4>& inputShape,
             const std::array<unsigned, 4>& outputShape, bool fp16, unsigned threads);
  ~CpuBackend() override;

  // input: 4 x frames x 2048 floats; output: 3 stems of that size for a 3-head model, else 1;
  // a null output computes without delivering. The memory pointers are never touched. Not
  // reentrant. Always succeeds (null).
  const char* run(const void* input, void* output, const void* memoryIn, void* memoryOut) override;

  cpu::CpuNetwork* network() { return network_; }

private:
  void load(const void* payload, std::uint32_t payloadLength, const std::array<unsigned, 4>& inputShape,
            const std::array<unsigned, 4>& outputShape, bool fp16, bool complexdim, unsigned threads);

  // Owned; made and destroyed by out-of-line functions of the AVX2 part (network.h), so that
  // nothing inline of it is compiled here.
  cpu::CpuNetwork* network_ = nullptr;
};

}  // namespace sv
