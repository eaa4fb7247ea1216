#include "sonarvelle/SonarvelleSeparator.h"

#include "model_container.h"

// The streaming core and the backends are not part of the library yet: a container that loads
// still finds no backend, as on a machine where neither backend can open the payload.
class SeparatorCore {};

namespace {
constexpr const char* kNoBackend = "model asset creation failed";
}

SonarvelleSeparator::SonarvelleSeparator(void* model, unsigned modelSize, unsigned, unsigned, int)
    : core(nullptr), initializationError(nullptr) {
  sv::ModelContainer container;
  initializationError = sv::loadModelContainer(model, modelSize, container);
  if (!initializationError) initializationError = kNoBackend;
}

SonarvelleSeparator::~SonarvelleSeparator() { delete core; }

const char* SonarvelleSeparator::getInitializationError() { return initializationError; }
unsigned SonarvelleSeparator::getNumberOfChannels() { return 0; }
unsigned SonarvelleSeparator::getOutputSamplerate() { return 0; }
const char* SonarvelleSeparator::getBackendName() { return ""; }
unsigned char SonarvelleSeparator::getNumberOfStems() { return 0; }
const char* SonarvelleSeparator::getStemName(unsigned char) { return nullptr; }
unsigned SonarvelleSeparator::getFramesNeeded() { return 0; }
void SonarvelleSeparator::prepareForNewContent(unsigned, unsigned) {}
unsigned SonarvelleSeparator::process(void**, unsigned, void***) { return 0xFFFFFFFFu; }
