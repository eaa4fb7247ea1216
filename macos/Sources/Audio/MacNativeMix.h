// The mix a playback graph applies: a gain per stem, the master gain and the key shift. The route
// keeps the current one so that a rebuilt graph starts from it.
#pragma once

#include <cstdint>
#include <vector>

#include "Models/LiveStem.h"

namespace marlo {

struct MacNativeMix {
  // Linear gains in LiveStem order (vocals, drums, bass, instrumental, other). A missing entry
  // counts as 1.0; entries beyond the fifth are ignored.
  std::vector<float> stemGains = std::vector<float>(kLiveStemCount, 1.0f);
  // Linear; applied clamped to 0...1.
  float masterGain = 1.0f;
  // Whole semitones; 0 means no pitch stage.
  std::int64_t pitchShiftSemitones = 0;

  bool operator==(const MacNativeMix&) const = default;
};

}  // namespace marlo
