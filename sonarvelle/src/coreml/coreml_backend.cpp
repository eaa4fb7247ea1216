#include "coreml/coreml_backend.h"

#include <new>

#include "ml/ml.h"

#include "coreml/coreml_errors.h"
#include "coreml/coreml_internals.h"
#include "errors.h"

namespace sv {

CoreMLBackend::CoreMLBackend(const void* payload, std::uint32_t payloadLength, bool packaged, bool cpuOnly,
                             const std::array<unsigned, 4>& inputShape, const std::array<unsigned, 4>& outputShape,
                             bool fp16, std::uint32_t memoryStateSize) {
  name = "";
  error = nullptr;
  try {
    internals_ = std::make_unique<CoreMLInternals>();
    error = internals_->open(payload, payloadLength, packaged, cpuOnly,
                             CoreTensors{inputShape, outputShape, fp16, memoryStateSize});

    // The name tells the devices present, not the compute units configured, and is set even
    // when the model did not open: a Neural Engine wins over a GPU, a GPU over the CPU.
    name = "CoreML CPU";
    if (!cpuOnly) {
      for (const ml::ComputeDevice& device : ml::Model::availableComputeDevices()) {
        if (device.kind == ml::ComputeDeviceKind::Gpu) {
          name = "CoreML GPU";
        } else if (device.kind == ml::ComputeDeviceKind::NeuralEngine) {
          name = "CoreML Neural Engine";
          break;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    error = err::kOutOfMemory;
  } catch (...) {
    error = err::kAssetCreationFailed;
  }
}

CoreMLBackend::~CoreMLBackend() = default;

const char* CoreMLBackend::run(const void* input, void* output, const void* memoryIn, void* memoryOut) {
  if (!internals_) return err::kPredictionError;
  try {
    return internals_->process(input, output, memoryIn, memoryOut);
  } catch (...) {
    return err::kPredictionError;
  }
}

}  // namespace sv
