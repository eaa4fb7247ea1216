// CoreMLBackend: runs a CoreML model definition or model package through the platform's
// model runtime (platform/coreml). On this platform the default runtime has no models at all,
// so construction fails with "model asset creation failed" and the separator uses its CPU
// engine; tests install a FakeRuntime.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "inference_backend.h"

namespace sv {

class CoreMLInternals;

class CoreMLBackend final : public InferenceBackend {
public:
  // The core's memory-state size when the caller does not pass it: the model's memory input
  // and output must then only agree with each other.
  static constexpr std::uint32_t kMemoryStateSizeUnknown = 0xFFFFFFFFu;

  // payload is used in place: it must outlive the backend. packaged is the description's
  // "MLPackage" flag, cpuOnly the kOptionCpuOnly bit. inputShape, outputShape and fp16 describe
  // the core's tensors (float16 elements with fp16, else float32) and memoryStateSize the bytes
  // of each memory slot; a model whose declared tensors would not fit them exactly is refused.
  // Blocks until the runtime has loaded the model. On failure `error` is set; `name` is set
  // either way from the compute devices present.
  CoreMLBackend(const void* payload, std::uint32_t payloadLength, bool packaged, bool cpuOnly,
                const std::array<unsigned, 4>& inputShape, const std::array<unsigned, 4>& outputShape, bool fp16,
                std::uint32_t memoryStateSize = kMemoryStateSizeUnknown);
  ~CoreMLBackend() override;

  // One prediction: null on success, else one of "input tensor is null", "memory tensor is
  // null", "prediction error", "no output tensor", "no memory tensor". memoryIn and memoryOut
  // are not touched when the model has no memory input. Not reentrant (the core's model mutex).
  const char* run(const void* input, void* output, const void* memoryIn, void* memoryOut) override;

private:
  std::unique_ptr<CoreMLInternals> internals_;
};

}  // namespace sv
