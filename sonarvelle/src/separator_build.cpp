/*
 * Chains the steps of construction: open the container, let the caller's chooser load a backend,
 * move the plaintext and backend into a SharedModel, and create the core on top of it. Exceptions
 * thrown on the way are turned into static error texts.
 */
#include "separator_build.h"

#include <new>

#include "errors.h"
#include "sonarvelle/SonarvelleSeparator.h"

namespace sv {

std::unique_ptr<SeparatorCore> buildSeparatorCore(const void* model, unsigned modelSize, unsigned inputRate,
                                                  unsigned options, const BackendChooser& choose, const char** error) {
  *error = nullptr;
  try {
    ModelContainer container;
    if ((*error = loadModelContainer(model, modelSize, container))) return nullptr;
    BackendChoice choice = choose(container, (options & kOptionCpuOnly) != 0);
    if (!choice.backend) {
      *error = choice.error ? choice.error : err::kInvalidModelInfo;
      return nullptr;
    }
    auto shared = std::make_shared<SharedModel>();
    shared->info = container.info;
    // Moving the unique_ptr leaves the bytes at the same address, so a payload pointer that the
    // backend kept from choose() stays valid while the SharedModel lives.
    shared->container = std::move(container.plaintext);
    shared->backend = std::move(choice.backend);
    shared->cpuBackend = choice.cpuBackend;
    // The extra block is decoded by the inverse transform and not kept.
    return SeparatorCore::create(std::move(shared), inputRate, options, std::move(container.memoryState),
                                 container.extraBlock.data(), container.extraBlock.size(), error);
  } catch (const std::bad_alloc&) {
    *error = err::kOutOfMemory;
  } catch (...) {
    *error = err::kInvalidModelInfo;
  }
  return nullptr;
}

}  // namespace sv
