#include "coreml/coreml_backend.h"

namespace sv {

// No model runtime exists on this platform yet: no asset can be created.
struct CoreMLBackend::Impl {};

CoreMLBackend::CoreMLBackend(const void*, std::uint32_t, bool, bool, const std::array<unsigned, 4>&,
                             const std::array<unsigned, 4>&, bool) {
  name = "CoreML CPU";
  error = "model asset creation failed";
}

CoreMLBackend::~CoreMLBackend() = default;

const char* CoreMLBackend::run(const void*, void*, const void*, void*) { return "prediction error"; }

}  // namespace sv
