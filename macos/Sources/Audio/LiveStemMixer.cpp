#include "Audio/LiveStemMixer.h"

#include <algorithm>

namespace marlo {

LiveStemMixer::Gains LiveStemMixer::normalized(std::span<const float> gains) {
  Gains out = kUnity;
  std::copy_n(gains.begin(), std::min(gains.size(), out.size()), out.begin());
  return out;
}

void LiveStemMixer::setGains(const Gains& gains) {
  currentGains = gains;
  targetGains = gains;
  rampFramesRemaining = 0;
}

void LiveStemMixer::advanceRamp() {
  if (rampFramesRemaining <= 0) {
    currentGains = targetGains;
    return;
  }
  const float remaining = static_cast<float>(rampFramesRemaining);
  for (std::size_t s = 0; s < currentGains.size(); ++s) currentGains[s] += (targetGains[s] - currentGains[s]) / remaining;
  --rampFramesRemaining;
}

bool LiveStemMixer::fits(const LiveNativeStemChunk& chunk) {
  if (!chunk.samples) return chunk.frameCount == 0;
  const std::uint64_t visibleEnd = std::uint64_t{chunk.frameOffset} + chunk.frameCount;
  if (visibleEnd > chunk.storageFrameCount) return false;
  const std::uint64_t needed = std::uint64_t{kLiveNativeStemCount} * chunk.storageFrameCount * chunk.channels;
  return needed <= chunk.samples->size();
}

void LiveStemMixer::mix(const LiveNativeStemChunk& chunk, float* left, float* right) {
  const std::uint32_t n = chunk.frameCount;
  std::fill_n(left, n, 0.0f);
  std::fill_n(right, n, 0.0f);
  if (chunk.channels != 2 || n == 0) return;

  std::array<const float*, kLiveNativeStemCount> planes{};
  for (std::uint32_t s = 0; s < kLiveNativeStemCount; ++s) planes[s] = chunk.stemFrames(s);

  // Frames inside a ramp take one gain step each.
  std::uint32_t i = 0;
  for (; i < n && rampFramesRemaining > 0; ++i) {
    advanceRamp();
    for (std::uint32_t s = 0; s < kLiveNativeStemCount; ++s) {
      left[i] += currentGains[s] * planes[s][2 * i];
      right[i] += currentGains[s] * planes[s][2 * i + 1];
    }
  }
  if (i == n) return;
  // After it every step would only set the current gains to the targets, so the rest of the
  // chunk is mixed with constant gains, stem by stem. Each output sample still receives its
  // stems' products in stem order, so the sums are the same as frame by frame.
  currentGains = targetGains;
  for (std::uint32_t s = 0; s < kLiveNativeStemCount; ++s) {
    const float g = currentGains[s];
    const float* p = planes[s];
    for (std::uint32_t k = i; k < n; ++k) {
      left[k] += g * p[2 * k];
      right[k] += g * p[2 * k + 1];
    }
  }
}

LiveStemMixer::Stereo LiveStemMixer::mix(const LiveNativeStemChunk& chunk) {
  Stereo out{std::vector<float>(chunk.frameCount), std::vector<float>(chunk.frameCount)};
  mix(chunk, out.left.data(), out.right.data());
  return out;
}

}  // namespace marlo
