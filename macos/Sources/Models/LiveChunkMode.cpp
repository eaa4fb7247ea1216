/*
 * Builds and parses the texts under which chunk selections and learned modes are persisted, and
 * stops the build when the application's mode table differs from the core's in length, names or
 * order.
 */
#include "Models/LiveChunkMode.h"

#include <chunk_modes.h>

namespace marlo {

namespace {

// The application's modes are the real-time core's, by name and in order.
constexpr bool matchesCoreTable() {
  // The counts must match before the loop runs, because it indexes the application's table up to
  // the core's count.
  if (caseCount<LiveChunkMode> != live::kChunkModeCount) return false;
  for (std::size_t i = 0; i < live::kChunkModeCount; ++i)
    if (EnumTraits<LiveChunkMode>::cases[i].name != std::string_view(live::kChunkModes[i].name)) return false;
  return true;
}
static_assert(matchesCoreTable());

}  // namespace

std::string LiveChunkSelection::storedValue() const {
  if (!mode_) return std::string(kAutomaticSelectionValue);
  return std::string(kManualSelectionPrefix) + std::string(rawValue(*mode_));
}

LiveChunkSelection LiveChunkSelection::fromStoredValue(std::string_view text) {
  if (!text.starts_with(kManualSelectionPrefix)) return automatic();
  // "manual:chunk8X" leaves "chunk8X" after the prefix, which names a mode.
  const auto mode = fromRawValue<LiveChunkMode>(text.substr(kManualSelectionPrefix.size()));
  return mode ? manual(*mode) : automatic();
}

std::string LiveChunkLearningContext::storageKey() const {
  return "v1:" + profileID + ":" + std::to_string(profileGeneration) + ":" + std::to_string(sampleRate);
}

}  // namespace marlo
