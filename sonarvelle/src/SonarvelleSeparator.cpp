/*
 * Wraps a SeparatorCore behind the public class and turns construction failures into an error
 * text. The constructor either clones the core of an existing separator or builds one from the
 * container, handing chooseBackend to the builder as the function that picks the engine.
 * Afterwards exactly one of core and initializationError is non-null, and the other methods test
 * core before forwarding to it.
 */
#include "sonarvelle/SonarvelleSeparator.h"

#include <new>

#include "coreml/coreml_backend.h"
#include "cpu/cpu_backend.h"
#include "errors.h"
#include "separator_build.h"

namespace {

constexpr const char* kNoCloneSource = "clone source has no model";

// CoreML first; the CPU engine when CoreML cannot load the payload. When neither can, the
// CoreML error is the one reported.
sv::BackendChoice chooseBackend(const sv::ModelContainer& c, bool cpuOnly) {
  sv::BackendChoice choice;
  const sv::ModelInfo& info = c.info;
  {
    // The inner scope destroys a CoreML backend that failed to load before the CPU engine is
    // constructed, so the two never coexist on this fallback path.
    auto coreml = std::make_unique<sv::CoreMLBackend>(c.payload, c.payloadLength, info.mlPackage, cpuOnly,
                                                      info.inputShape, info.outputShape, info.fp16,
                                                      info.memoryStateSize);
    if (!coreml->error) {
      choice.backend = std::move(coreml);
      return choice;
    }
    choice.error = coreml->error;
  }
  auto cpu = std::make_unique<sv::CpuBackend>(c.payload, c.payloadLength, cpuOnly, info.inputShape,
                                              info.outputShape, info.fp16, info.complexdim);
  if (!cpu->error) {
    choice.backend = std::move(cpu);
    choice.cpuBackend = true;
    // Drops the CoreML error saved above, since a backend was found after all.
    choice.error = nullptr;
  }
  return choice;
}

}  // namespace

SonarvelleSeparator::SonarvelleSeparator(void* model, unsigned modelSize, unsigned inputSampleRate, unsigned options,
                                         int)
    : core(nullptr), initializationError(nullptr) {
  // Owns the core until release(), so an exception or early return leaves the member core null.
  std::unique_ptr<sv::SeparatorCore> built;
  try {
    // A null model with size 0xFFFFFFFF is not a clone request and goes to the builder.
    if (model && modelSize == 0xFFFFFFFFu) {
      const auto* source = static_cast<const SonarvelleSeparator*>(model);
      if (!source->core) {
        initializationError = kNoCloneSource;
        return;
      }
      built = sv::SeparatorCore::clone(*source->core, inputSampleRate, options, &initializationError);
    } else {
      built = sv::buildSeparatorCore(model, modelSize, inputSampleRate, options, chooseBackend, &initializationError);
    }
  } catch (...) {
    initializationError = sv::err::kOutOfMemory;
    return;
  }
  if (built) {
    core = built.release();
    // Success clears whatever text the builder or clone call may have stored.
    initializationError = nullptr;
  } else if (!initializationError) {
    // A null result without a reason still has to yield an error, because callers detect failure
    // by a non-null text.
    initializationError = sv::err::kOutOfMemory;
  }
}

SonarvelleSeparator::~SonarvelleSeparator() { delete core; }

const char* SonarvelleSeparator::getInitializationError() { return initializationError; }
unsigned SonarvelleSeparator::getNumberOfChannels() { return core ? core->info().numChannels : 0; }
unsigned SonarvelleSeparator::getOutputSamplerate() { return core ? core->info().samplerate : 0; }
const char* SonarvelleSeparator::getBackendName() { return core ? core->backendName() : ""; }
unsigned char SonarvelleSeparator::getNumberOfStems() {
  return core ? static_cast<unsigned char>(core->stems()) : 0;
}
const char* SonarvelleSeparator::getStemName(unsigned char index) { return core ? core->stemName(index) : nullptr; }
unsigned SonarvelleSeparator::getFramesNeeded() { return core ? core->framesNeeded() : 0; }
void SonarvelleSeparator::prepareForNewContent(unsigned inputSampleRate, unsigned options) {
  if (core) core->prepareForNewContent(inputSampleRate, options);
}
unsigned SonarvelleSeparator::process(void** inputs, unsigned frames, void*** outputs) {
  return core ? core->process(inputs, frames, outputs) : 0xFFFFFFFFu;
}
