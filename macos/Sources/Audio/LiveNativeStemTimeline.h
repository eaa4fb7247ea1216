// Separated stems as the native stem output keeps them: chunks that share their sample storage,
// and the gap-free timeline of the newest chunks of one output generation.
//
// Plain values without locks; LiveNativeStemOutput guards its timeline with its own mutex.
// Frame positions are u64 counted from 0 at the start of each output generation.
#pragma once

#include <MarloLiveCore.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace marlo {

inline constexpr std::uint32_t kLiveNativeStemCount = LIVE_STEM_SLOT_COUNT;

// One block of separated frames. `samples` holds five stem planes in slot order (vocals, drums,
// bass, instrumental, other), each `storageFrameCount` frames of `channels` interleaved floats;
// the visible frames start `frameOffset` frames into each plane. Slices share the storage.
struct LiveNativeStemChunk {
  std::uint64_t generation = 0;
  std::uint64_t startFrame = 0;
  std::uint32_t frameCount = 0;
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::shared_ptr<const std::vector<float>> samples;
  std::uint32_t storageFrameCount = 0;
  std::uint32_t frameOffset = 0;

  // Index into *samples of stem `stem`, visible frame `frame`, channel `channel`.
  std::size_t sampleIndex(std::uint32_t stem, std::uint32_t frame, std::uint32_t channel) const {
    return (std::size_t{stem} * storageFrameCount + frameOffset + frame) * channels + channel;
  }
  float sample(std::uint32_t stem, std::uint32_t frame, std::uint32_t channel) const {
    return (*samples)[sampleIndex(stem, frame, channel)];
  }
  // The visible frames of one stem: frameCount x channels interleaved floats.
  const float* stemFrames(std::uint32_t stem) const { return samples->data() + sampleIndex(stem, 0, 0); }

  // The same chunk without its first `droppingFirst` frames, keeping `frameCount` frames, on the
  // same storage; nothing unless droppingFirst <= this->frameCount and
  // 1 <= frameCount <= this->frameCount - droppingFirst.
  std::optional<LiveNativeStemChunk> slice(std::uint64_t droppingFirst, std::uint64_t frameCount) const;

  bool operator==(const LiveNativeStemChunk&) const = default;
};

// The retained frames of one generation: contiguous chunks, oldest first, the last ending at
// nextFrame.
struct LiveNativeStemTimeline {
  std::uint64_t generation = 0;
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint64_t nextFrame = 0;
  std::uint64_t retainedFrames = 0;
  std::uint64_t largestChunkFrames = 0;  // since the last reset or discard
  std::vector<LiveNativeStemChunk> chunks;

  // Appends a chunk that continues the timeline and trims to max(minimumLeadFrames, 1) + the
  // largest chunk. Refuses (false, nothing changed) a chunk of another generation, rate or
  // channel count, one that does not start at nextFrame, and an empty one.
  bool accept(const LiveNativeStemChunk& chunk, std::uint64_t minimumLeadFrames);

  // Drops the oldest frames until at most capacityFrames remain, cutting the oldest chunk at its
  // front when only part of it must go. The timeline still ends at nextFrame.
  void trim(std::uint64_t capacityFrames);

  // The newest `frameCount` frames, [nextFrame - frameCount, nextFrame), as contiguous slices
  // oldest first; nothing for 0 frames or when fewer are retained.
  std::optional<std::vector<LiveNativeStemChunk>> latestWindow(std::uint64_t frameCount) const;

  // Forgets the frames (keeping the chunk array's capacity); generation, rate and channels stay.
  void removeFrames();
};

}  // namespace marlo
