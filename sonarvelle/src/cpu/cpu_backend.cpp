// Baseline x86-64 code (see CMakeLists.txt): nothing built for AVX2 runs before the check below.
#include "cpu/cpu_backend.h"

#include "cpu/cpu_features.h"
#include "cpu/network.h"

namespace sv {

CpuBackend::CpuBackend(const void* payload, std::uint32_t payloadLength, bool, const std::array<unsigned, 4>& inputShape,
                       const std::array<unsigned, 4>& outputShape, bool fp16, bool complexdim) {
  load(payload, payloadLength, inputShape, outputShape, fp16, complexdim, 0);
}

CpuBackend::CpuBackend(const void* payload, std::uint32_t payloadLength, const std::array<unsigned, 4>& inputShape,
                       const std::array<unsigned, 4>& outputShape, bool fp16, unsigned threads) {
  // A requested 0 is raised to 1, because load receives 0 from the other constructor, which leaves
  // the count to the engine.
  load(payload, payloadLength, inputShape, outputShape, fp16, false, threads == 0 ? 1 : threads);
}

void CpuBackend::load(const void* payload, std::uint32_t payloadLength, const std::array<unsigned, 4>& inputShape,
                      const std::array<unsigned, 4>& outputShape, bool fp16, bool complexdim, unsigned threads) {
  name = "";
  error = nullptr;
  // Has to precede createNetwork, which is built for AVX2; leaving here keeps network_ null, and
  // both run and the destructor test that.
  if (!cpu::cpuFeatures().avx2Fma) {
    error = cpu::kNoAvx2Fma;
    return;
  }
  const cpu::NetworkShapes shapes{inputShape, outputShape, fp16, complexdim};
  network_ = cpu::createNetwork(payload, payloadLength, shapes, threads, &error);
  if (network_) name = "Sonarvelle CPU";
}

CpuBackend::~CpuBackend() {
  if (network_) cpu::destroyNetwork(network_);  // never called into without the features
}

const char* CpuBackend::run(const void* input, void* output, const void*, void*) {
  // A failed construction repeats its own error on each run; the format text stands in when no
  // error was recorded.
  if (!network_) return error ? error : cpu::kInvalidModelFormat;
  // The casts convert nothing: both buffers must already be laid out as float32 elements.
  network_->run(static_cast<const float*>(input), static_cast<float*>(output));
  return nullptr;
}

}  // namespace sv
