// CoreMLBackend: runs a CoreML model specification or model package through the platform's
// model runtime (platform/coreml).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "inference_backend.h"

namespace sv {

class CoreMLBackend final : public InferenceBackend {
public:
  // payload may be used in place: it must outlive the backend. packaged is the description's
  // "MLPackage" flag, cpuOnly the kOptionCpuOnly bit. On failure `error` is set.
  CoreMLBackend(const void* payload, std::uint32_t payloadLength, bool packaged, bool cpuOnly,
                const std::array<unsigned, 4>& inputShape, const std::array<unsigned, 4>& outputShape, bool fp16);
  ~CoreMLBackend() override;
  const char* run(const void* input, void* output, const void* memoryIn, void* memoryOut) override;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sv
