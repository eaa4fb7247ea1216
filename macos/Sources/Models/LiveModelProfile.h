// The built-in separation profiles: each ties a separation type to one encrypted model file and
// a model generation. "medium" (four stems) is the fallback of every lookup.
//
// Plain values, copied freely to any thread; all() is built once and never changes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Models/LiveStem.h"

namespace marlo {

struct LiveModelProfile {
  std::string id;        // identifier, also the profile's identity
  std::string name;      // display name
  std::string filename;  // the encrypted model file, found by DeveloperConfiguration::modelURL
  std::int64_t generation = 0;
  LiveSeparationType separationType = LiveSeparationType::fourStems;

  bool operator==(const LiveModelProfile&) const = default;

  // The built-in profiles in their fixed order: medium, karaoke.
  static std::span<const LiveModelProfile> all();
  static const LiveModelProfile& medium();

  // The first profile of all() of that type; medium when none is.
  static const LiveModelProfile& defaultProfile(LiveSeparationType type);
  // The profile of `type` with the highest generation not above `maximumGeneration`; the first
  // in all() wins among equal generations; defaultProfile(type) when none qualifies.
  static const LiveModelProfile& latest(std::int64_t maximumGeneration, LiveSeparationType type);
  // The profile whose id is exactly `id` (case-sensitive); medium for any other text.
  static const LiveModelProfile& find(std::string_view id);
};

}  // namespace marlo
