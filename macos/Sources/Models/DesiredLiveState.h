// What the user wants, sent from the store to the engine's apply().
#pragma once

#include <cstdint>
#include <string>

#include "Models/LiveStem.h"

namespace marlo {

struct DesiredLiveState {
  bool enabled = false;
  std::string modelID;        // a LiveModelProfile id, e.g. "medium" or "karaoke"
  float masterGain = 1.0f;    // linear
  LiveStemGains gains;        // linear; a missing stem counts as 1.0 wherever it is read
  std::int64_t pitchShiftSemitones = 0;  // requested; the engine clamps it

  // The gain of `stem`, 1.0 when the map has no entry for it.
  float gain(LiveStem stem) const {
    const auto it = gains.find(stem);
    return it != gains.end() ? it->second : 1.0f;
  }

  // All five fields compare; gains as maps, so a missing stem differs from one at 1.0, and a
  // NaN gain never compares equal.
  bool operator==(const DesiredLiveState&) const = default;

  // Off, "medium", master 1.0, all five stems at 1.0, no key shift. Built once.
  static const DesiredLiveState& disabled();
};

}  // namespace marlo
