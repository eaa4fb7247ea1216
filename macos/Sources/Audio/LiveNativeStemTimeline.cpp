/*
 * Keeps a contiguous run of the newest stem frames and cuts windows out of it without copying
 * samples. accept() appends at nextFrame and calls trim(), which takes frames off the old end,
 * while latestWindow() uses slice() to pick frames off the new end. The chunk lengths must add up
 * to retainedFrames.
 */
#include "Audio/LiveNativeStemTimeline.h"

#include <algorithm>

namespace marlo {

std::optional<LiveNativeStemChunk> LiveNativeStemChunk::slice(std::uint64_t droppingFirst,
                                                              std::uint64_t keep) const {
  // The first test keeps the subtraction from wrapping, and together they ensure both values fit
  // the 32-bit casts below.
  if (droppingFirst > frameCount || keep < 1 || keep > frameCount - droppingFirst) return std::nullopt;
  LiveNativeStemChunk out = *this;
  out.startFrame += droppingFirst;
  out.frameCount = static_cast<std::uint32_t>(keep);
  // Added, not assigned, so a slice of a slice still points at the right frames. storageFrameCount
  // stays, as it is the distance between stem planes.
  out.frameOffset += static_cast<std::uint32_t>(droppingFirst);
  return out;
}

bool LiveNativeStemTimeline::accept(const LiveNativeStemChunk& chunk, std::uint64_t minimumLeadFrames) {
  if (chunk.generation != generation || chunk.sampleRate != sampleRate || chunk.channels != channels ||
      chunk.startFrame != nextFrame || chunk.frameCount == 0)
    return false;
  chunks.push_back(chunk);
  nextFrame = chunk.startFrame + chunk.frameCount;
  retainedFrames += chunk.frameCount;
  largestChunkFrames = std::max<std::uint64_t>(largestChunkFrames, chunk.frameCount);
  // With a lead of 1000 and chunks of 512 the limit is 1512, so the third chunk makes 1536 and 24
  // old frames go.
  trim(std::max<std::uint64_t>(minimumLeadFrames, 1) + largestChunkFrames);
  return true;
}

void LiveNativeStemTimeline::trim(std::uint64_t capacityFrames) {
  std::size_t whole = 0;  // oldest chunks removed whole, erased in one go below
  while (retainedFrames > capacityFrames && whole < chunks.size()) {
    // Three chunks of 512 trimmed to 900: the first goes whole, the second loses 124, leaving 388
    // + 512.
    const std::uint64_t excess = retainedFrames - capacityFrames;
    LiveNativeStemChunk& oldest = chunks[whole];
    if (oldest.frameCount <= excess) {
      retainedFrames -= oldest.frameCount;
      ++whole;
      continue;
    }
    // Cut at the front; the storage stays shared with whoever holds the chunk already.
    const auto cut = static_cast<std::uint32_t>(excess);
    oldest.startFrame += cut;
    oldest.frameCount -= cut;
    oldest.frameOffset += cut;
    retainedFrames -= cut;
  }
  chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(whole));
}

std::optional<std::vector<LiveNativeStemChunk>> LiveNativeStemTimeline::latestWindow(std::uint64_t frameCount) const {
  if (frameCount == 0 || retainedFrames < frameCount) return std::nullopt;
  // Cannot wrap, since frames count from 0 and retainedFrames never exceeds nextFrame. For 600
  // frames out of [0, 512) and [512, 1024), the window starts at 424 and takes 88 frames, then
  // 512.
  const std::uint64_t windowStart = nextFrame - frameCount;
  std::vector<LiveNativeStemChunk> out;
  std::uint64_t needed = frameCount;
  for (const LiveNativeStemChunk& chunk : chunks) {
    if (needed == 0) break;
    const std::uint64_t chunkEnd = chunk.startFrame + chunk.frameCount;
    if (chunkEnd <= windowStart) continue;
    const std::uint64_t from = std::max(windowStart, chunk.startFrame);
    const std::uint64_t take = std::min(needed, chunkEnd - from);
    std::optional<LiveNativeStemChunk> part = chunk.slice(from - chunk.startFrame, take);
    if (!part) return std::nullopt;
    out.push_back(std::move(*part));
    needed -= take;
  }
  if (needed != 0) return std::nullopt;
  return out;
}

void LiveNativeStemTimeline::removeFrames() {
  nextFrame = 0;
  retainedFrames = 0;
  largestChunkFrames = 0;
  chunks.clear();
}

}  // namespace marlo
