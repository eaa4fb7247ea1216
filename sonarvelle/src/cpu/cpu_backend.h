// CpuBackend: the framework's own CPU inference engine behind InferenceBackend.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "inference_backend.h"

namespace sv {

class CpuBackend final : public InferenceBackend {
public:
  // payload: the layer file inside the decrypted container (read during construction only).
  // On failure `error` is set and the backend must not be run.
  CpuBackend(const void* payload, std::uint32_t payloadLength, bool cpuOnly, const std::array<unsigned, 4>& inputShape,
             const std::array<unsigned, 4>& outputShape, bool fp16);
  ~CpuBackend() override;
  const char* run(const void* input, void* output, const void* memoryIn, void* memoryOut) override;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sv
