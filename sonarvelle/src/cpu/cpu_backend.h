// CpuBackend: the framework's own CPU inference engine behind InferenceBackend. The payload is
// a layer file (layer_file.h) describing the network of network.h; the engine computes it with
// AVX2/FMA kernels on the calling thread plus a few worker threads per residual unit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "inference_backend.h"

namespace sv {

namespace cpu {
class CpuNetwork;
}

class CpuBackend final : public InferenceBackend {
public:
  // payload: the layer file inside the decrypted container (read during construction only).
  // frames = inputShape[2]; the shapes and fp16 must be those of a CPU model (input
  // {1, 4, frames, 2048|2049}, stems that fit the heads, no half precision). On failure `error`
  // is set ("invalid model format" or "out of memory"), the name stays empty and the backend
  // must not be run. Every unit uses min(logical processors - 1, 7) worker threads.
  CpuBackend(const void* payload, std::uint32_t payloadLength, bool cpuOnly, const std::array<unsigned, 4>& inputShape,
             const std::array<unsigned, 4>& outputShape, bool fp16);
  // The same with an explicit thread count per unit (the caller plus threads - 1 workers, at
  // most 8 in all), for tests and benchmarks.
  CpuBackend(const void* payload, std::uint32_t payloadLength, const std::array<unsigned, 4>& inputShape,
             const std::array<unsigned, 4>& outputShape, bool fp16, unsigned threads);
  ~CpuBackend() override;

  // input: 4 x frames x 2048 floats; output: 3 stems of that size for a 3-head model, else 1;
  // a null output computes without delivering. The memory pointers are never touched. Not
  // reentrant. Always succeeds (null).
  const char* run(const void* input, void* output, const void* memoryIn, void* memoryOut) override;

  cpu::CpuNetwork* network() { return network_.get(); }

private:
  std::unique_ptr<cpu::CpuNetwork> network_;
};

}  // namespace sv
