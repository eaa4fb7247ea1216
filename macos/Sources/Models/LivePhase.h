// The engine's phase and what the user hears. Their raw values are what analytics, telemetry
// and the diagnostics file write.
//
// A session's phase moves off -> checking (start) -> ready (output proven) -> buffering or live
// while running (recovering while the route is rebuilt) -> stopping -> off.
#pragma once

#include <array>

#include "Models/EnumTable.h"

namespace marlo {

enum class LivePhase { off, checking, ready, buffering, live, recovering, stopping };

template <>
struct EnumTraits<LivePhase> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LivePhase::off, "off"},           EnumCase{LivePhase::checking, "checking"},
      EnumCase{LivePhase::ready, "ready"},       EnumCase{LivePhase::buffering, "buffering"},
      EnumCase{LivePhase::live, "live"},         EnumCase{LivePhase::recovering, "recovering"},
      EnumCase{LivePhase::stopping, "stopping"},
  };
};
static_assert(enumTableIsInOrder<LivePhase>());

enum class LiveAudioDisposition {
  system,     // the normal system output is audible; nothing is muted
  silent,     // the engine's process tap mutes the system output and no separated audio plays
  separated,  // separated stems are playing
};

template <>
struct EnumTraits<LiveAudioDisposition> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveAudioDisposition::system, "system"},
      EnumCase{LiveAudioDisposition::silent, "silent"},
      EnumCase{LiveAudioDisposition::separated, "separated"},
  };
};
static_assert(enumTableIsInOrder<LiveAudioDisposition>());

// The running session's rule: no tap held gives system; a tap held while live gives separated;
// a tap held in any other phase gives silent.
constexpr LiveAudioDisposition audioDisposition(bool tapHeld, LivePhase phase) {
  if (!tapHeld) return LiveAudioDisposition::system;
  return phase == LivePhase::live ? LiveAudioDisposition::separated : LiveAudioDisposition::silent;
}

}  // namespace marlo
