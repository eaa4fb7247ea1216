#include "Models/LiveChunkMode.h"

namespace marlo {

std::string LiveChunkSelection::storedValue() const {
  if (!mode_) return std::string(kAutomaticSelectionValue);
  return std::string(kManualSelectionPrefix) + std::string(rawValue(*mode_));
}

LiveChunkSelection LiveChunkSelection::fromStoredValue(std::string_view text) {
  if (!text.starts_with(kManualSelectionPrefix)) return automatic();
  const auto mode = fromRawValue<LiveChunkMode>(text.substr(kManualSelectionPrefix.size()));
  return mode ? manual(*mode) : automatic();
}

std::string LiveChunkLearningContext::storageKey() const {
  return "v1:" + profileID + ":" + std::to_string(profileGeneration) + ":" + std::to_string(sampleRate);
}

}  // namespace marlo
