// The five stem slots and the two separation types.
//
// LiveStem is the fixed order in which the real-time core delivers separated audio, in which the
// playback graph mixes it and in which gains are kept: every per-stem array uses it. A separation
// type's position is the separation-type code the session bridge hands to the core
// (LIVE_SEPARATION_TYPE_*). Raw values are exact and case-sensitive: "Vocals" is no stem and
// "fourStems" no separation type.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>

#include "Models/EnumTable.h"

namespace marlo {

enum class LiveStem { vocals, drums, bass, instrumental, other };

template <>
struct EnumTraits<LiveStem> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveStem::vocals, "vocals"}, EnumCase{LiveStem::drums, "drums"}, EnumCase{LiveStem::bass, "bass"},
      EnumCase{LiveStem::instrumental, "instrumental"}, EnumCase{LiveStem::other, "other"},
  };
};
static_assert(enumTableIsInOrder<LiveStem>());

inline constexpr std::size_t kLiveStemCount = caseCount<LiveStem>;

// A gain per stem. A stem without an entry is distinct from one at 1.0 (the values compare
// unequal), though everything that reads a gain treats a missing entry as 1.0.
using LiveStemGains = std::map<LiveStem, float>;

enum class LiveSeparationType { fourStems, karaoke };

template <>
struct EnumTraits<LiveSeparationType> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveSeparationType::fourStems, "four_stems"},
      EnumCase{LiveSeparationType::karaoke, "karaoke"},
  };
};
static_assert(enumTableIsInOrder<LiveSeparationType>());

// The separation-type code of the real-time core: 0 four stems, 1 karaoke.
constexpr std::uint32_t separationTypeCode(LiveSeparationType type) {
  return static_cast<std::uint32_t>(position(type));
}

// The stems that carry audio for a type, in LiveStem order; the other slots stay silent (the
// core fills instrumental only for karaoke, as the residual against vocals).
inline constexpr std::array<LiveStem, 4> kFourStemsStems{LiveStem::vocals, LiveStem::drums, LiveStem::bass,
                                                        LiveStem::other};
inline constexpr std::array<LiveStem, 2> kKaraokeStems{LiveStem::vocals, LiveStem::instrumental};

constexpr std::span<const LiveStem> stems(LiveSeparationType type) {
  if (type == LiveSeparationType::karaoke) return kKaraokeStems;
  return kFourStemsStems;
}

}  // namespace marlo
