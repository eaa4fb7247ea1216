// Fuzzes the layer-file reader, the network checks and the CPU backend's constructor over
// arbitrary bytes. No input of fuzzing size describes a runnable network, so the backend never
// gets as far as starting workers; every path up to that point is exercised.
#include <cstddef>
#include <cstdint>

#include "cpu/cpu_backend.h"
#include "cpu/layer_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  sv::cpu::LayerFile file;
  if (sv::cpu::readLayerFile(data, length, file) == nullptr) {
    for (unsigned frames : {16u, 32u}) {
      sv::cpu::checkNetwork(file, {{1, 4, frames, 2049}, {4, 4, frames, 2049}});
      sv::cpu::checkNetwork(file, {{1, 4, frames, 2048}, {1, 4, frames, 2048}});
    }
  }
  sv::CpuBackend backend(data, length, {1, 4, 16, 2049}, {2, 4, 16, 2049}, false, 1);
  return 0;
}
