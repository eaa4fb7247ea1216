// Separator construction from an encrypted model container, with the choice of backend left to
// the caller: the library passes CoreML-then-CPU-engine, tests pass fake backends.
#pragma once

#include <functional>
#include <memory>

#include "model_container.h"
#include "separator_core.h"

namespace sv {

struct BackendChoice {
  std::unique_ptr<InferenceBackend> backend;  // null when no backend could load the payload
  bool cpuBackend = false;                    // the backend is the framework's CPU engine
  const char* error = nullptr;                // static text reported when backend is null
};

// Gets the container (payload, description) and the kOptionCpuOnly bit.
using BackendChooser = std::function<BackendChoice(const ModelContainer&, bool cpuOnly)>;

// Decrypts and parses the container, lets `choose` load a backend and builds a source core.
// Returns null with *error set to a static text on failure; never throws.
std::unique_ptr<SeparatorCore> buildSeparatorCore(const void* model, unsigned modelSize, unsigned inputRate,
                                                  unsigned options, const BackendChooser& choose, const char** error);

}  // namespace sv
