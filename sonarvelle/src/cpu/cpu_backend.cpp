#include "cpu/cpu_backend.h"

namespace sv {

// The engine itself is not built yet: every layer file is refused.
struct CpuBackend::Impl {};

CpuBackend::CpuBackend(const void*, std::uint32_t, bool, const std::array<unsigned, 4>&,
                       const std::array<unsigned, 4>&, bool) {
  name = "Sonarvelle CPU";
  error = "invalid model format";
}

CpuBackend::~CpuBackend() = default;

const char* CpuBackend::run(const void*, void*, const void*, void*) { return "invalid model format"; }

}  // namespace sv
