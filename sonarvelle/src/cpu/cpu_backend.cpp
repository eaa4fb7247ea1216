#include "cpu/cpu_backend.h"

#include "cpu/network.h"

namespace sv {

CpuBackend::CpuBackend(const void* payload, std::uint32_t payloadLength, bool, const std::array<unsigned, 4>& inputShape,
                       const std::array<unsigned, 4>& outputShape, bool fp16)
    : CpuBackend(payload, payloadLength, inputShape, outputShape, fp16, cpu::logicalProcessors()) {}

CpuBackend::CpuBackend(const void* payload, std::uint32_t payloadLength, const std::array<unsigned, 4>& inputShape,
                       const std::array<unsigned, 4>& outputShape, bool fp16, unsigned threads) {
  name = "";
  error = nullptr;
  try {
    network_ = std::make_unique<cpu::CpuNetwork>();
  } catch (const std::bad_alloc&) {
    error = cpu::kOutOfMemory;
    return;
  }
  if (const char* e = network_->load(payload, payloadLength, inputShape, outputShape, fp16, threads)) {
    network_.reset();  // stops every unit's workers
    error = e;
    return;
  }
  name = "Sonarvelle CPU";
}

CpuBackend::~CpuBackend() = default;

const char* CpuBackend::run(const void* input, void* output, const void*, void*) {
  if (!network_) return error ? error : cpu::kInvalidModelFormat;
  network_->run(static_cast<const float*>(input), static_cast<float*>(output));
  return nullptr;
}

}  // namespace sv
