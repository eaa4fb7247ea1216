// LiveStemMixer: the five stem gains in effect while separated chunks are mixed down to stereo,
// with a per-frame linear ramp toward new gains.
//
// Gains are kept in LiveStem order (vocals, drums, bass, instrumental, other), the order in which
// the native output's chunks hold their stem planes. A ramp of R frames moves every gain from
// where it stood to its target in R equal steps, reaching the target exactly on its R-th mixed
// frame:
//
//   frame:       1          2          ...   R
//   current += (target - current) / remaining, remaining = R, R-1, ..., 1
//
// A plain value; the playback graph owns one and touches it only on its queue. mix() allocates
// nothing and makes one pass over the chunk's samples.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Audio/LiveNativeStemTimeline.h"

namespace marlo {

struct LiveStemMixer {
  using Gains = std::array<float, kLiveNativeStemCount>;
  static constexpr Gains kUnity{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

  struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
  };

  Gains currentGains = kUnity;  // applied to the frame being mixed
  Gains targetGains = kUnity;   // where the ramp goes
  std::int64_t rampFramesRemaining = 0;  // 0 or less: no ramp

  // Exactly five gains: entry k is gains[k] when there is one, else 1.0; extra entries are
  // ignored.
  static Gains normalized(std::span<const float> gains);

  // Current and target both become `gains`, with no ramp.
  void setGains(const Gains& gains);

  // One frame's step, run before the frame is mixed: without a ramp the current gains are the
  // targets; otherwise each moves by (target - current) / remaining and remaining drops by one.
  void advanceRamp();

  // Whether the chunk's visible frames of all five stem planes lie inside its storage (a chunk
  // from the native output always does; a hand-made one might not).
  static bool fits(const LiveNativeStemChunk& chunk);

  // Mixes the chunk's visible frames into `left` and `right` (each at least frameCount long;
  // the first frameCount entries are overwritten, starting from 0). Only a 2-channel chunk is
  // mixed: for every frame in order the ramp steps, then each stem adds gain x its sample to
  // the channel. Any other channel count leaves the outputs silent and the ramp where it was.
  // The chunk must fit (see fits()).
  void mix(const LiveNativeStemChunk& chunk, float* left, float* right);
  // The same into two new arrays of frameCount entries (empty for a 0-frame chunk).
  Stereo mix(const LiveNativeStemChunk& chunk);

  bool operator==(const LiveStemMixer&) const = default;
};

}  // namespace marlo
