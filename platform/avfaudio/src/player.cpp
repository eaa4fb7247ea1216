/*
 * Plays scheduled buffers on a timeline counted in the player's own frames. scheduleBuffer()
 * pushes onto a lock-free stack, sync() moves the entries to the render side's active list, and
 * produce() mixes that list and retires what has finished. A generation number ties the two sides
 * together: stop() raises it, which outdates the earlier buffers and the play request at once, and
 * play() records the current one.
 */
#include <algorithm>
#include <cmath>

#include "graph.h"

namespace av {

namespace detail {

// No engine is at hand here, so leftover buffers are deleted instead of retired.
PlayerCore::~PlayerCore() { dropAll(nullptr); }

bool PlayerCore::playRequested() const {
  // The acquire load pairs with the release store in play(), so a thread that sees the request
  // also sees the start time stored before it.
  return playGeneration.load(std::memory_order_acquire) == generation->load(std::memory_order_acquire);
}

void PlayerCore::dropAll(EngineState* owner) {
  for (ScheduledBuffer* b = active; b;) {
    // The successor is read first because b may no longer be ours once it is retired or deleted.
    ScheduledBuffer* next = b->next;
    b->next = nullptr;
    if (owner) {
      owner->retire(b, true);
    } else {
      delete b;
    }
    b = next;
  }
  active = activeTail = nullptr;
}

void PlayerCore::resetRender() {
  started = false;
  position = 0;
  cursor = 0;
}

void PlayerCore::sync(EngineState& owner) {
  const std::uint64_t g = generation->load(std::memory_order_acquire);
  // A stop() happened since the last cycle: old buffers go and the timeline returns to frame 0
  // before new arrivals are placed on it.
  if (g != renderGeneration) {
    dropAll(&owner);
    renderGeneration = g;
    resetRender();
  }
  for (ScheduledBuffer* b = incoming.takeAll(); b;) {
    ScheduledBuffer* next = b->next;
    b->next = nullptr;
    if (b->generation != renderGeneration) {
      owner.retire(b, true);
    } else {
      // An untimed buffer follows the last accepted one, or starts now if the queue has run dry:
      // with cursor 1000 and position 1500 it starts at 1500. A looping buffer advances cursor by
      // one pass only, so a buffer queued after it sounds on top of the loop.
      if (!b->hasTime) b->start = std::max(cursor, position);
      cursor = b->start + b->frames;
      if (activeTail) {
        activeTail->next = b;
      } else {
        active = b;
      }
      activeTail = b;
    }
    b = next;
  }
}

void PlayerCore::produce(EngineState& owner, std::uint32_t k, float* const* out, std::uint32_t channels,
                         std::uint32_t offset) {
  // Cleared first because the copies below add, which lets overlapping buffers mix.
  for (std::uint32_t c = 0; c < channels; ++c) std::fill_n(out[c] + offset, k, 0.0f);
  const std::int64_t from = position;
  const std::int64_t to = position + k;
  auto copy = [&](const ScheduledBuffer& b, std::int64_t bufferFrame, std::int64_t at, std::int64_t run) {
    const AVAudioPCMBuffer& buf = *b.buffer;
    float* const* data = buf.floatChannelData();
    const std::uint32_t bc = buf.format().channelCount();
    const bool interleaved = buf.format().isInterleaved();
    // Only channels present on both sides are copied; surplus output channels stay silent.
    for (std::uint32_t c = 0; c < std::min(bc, channels); ++c) {
      float* dst = out[c] + offset + (at - from);
      if (interleaved) {
        const float* src = data[0] + bufferFrame * bc + c;
        for (std::int64_t i = 0; i < run; ++i) dst[i] += src[i * bc];
      } else {
        const float* src = data[c] + bufferFrame;
        for (std::int64_t i = 0; i < run; ++i) dst[i] += src[i];
      }
    }
  };
  for (ScheduledBuffer* b = active; b; b = b->next) {
    // An empty buffer has nothing to copy and would make the loop's modulo divide by zero.
    if (b->frames == 0) continue;
    if (b->loops) {
      // Each pass copies up to the loop's end. With 100 frames starting at 0 and a request for 250
      // to 314, it copies 50 frames from index 50, then 14 from index 0.
      for (std::int64_t i = std::max(from, b->start); i < to;) {
        const std::int64_t index = (i - b->start) % b->frames;
        const std::int64_t run = std::min(to - i, static_cast<std::int64_t>(b->frames) - index);
        copy(*b, index, i, run);
        i += run;
      }
    } else {
      // Clips the buffer to this request. One of 50 frames starting at 100, asked for 120 to 184,
      // gives 30 frames from its frame 20; what lay before 120 is lost.
      const std::int64_t s = std::max(from, b->start);
      const std::int64_t e = std::min(to, b->start + static_cast<std::int64_t>(b->frames));
      if (s < e) copy(*b, s - b->start, s, e - s);
    }
  }
  position = to;
  // Buffers whose last frame has now been rendered are done, in schedule order.
  ScheduledBuffer** link = &active;
  ScheduledBuffer* last = nullptr;
  while (*link) {
    ScheduledBuffer* b = *link;
    // Looping buffers never finish by themselves; they leave only when dropAll() clears the list.
    if (!b->loops && b->start + static_cast<std::int64_t>(b->frames) <= position) {
      *link = b->next;
      b->next = nullptr;
      owner.retire(b, false);
    } else {
      last = b;
      link = &b->next;
    }
  }
  // sync() appends through activeTail, so it must name the last survivor, or null when the list is
  // empty.
  activeTail = last;
}

}  // namespace detail

AVAudioPlayerNode::AVAudioPlayerNode() : AVAudioNode(std::make_shared<detail::PlayerCore>()) {}

std::shared_ptr<AVAudioPlayerNode> AVAudioPlayerNode::make() {
  std::shared_ptr<AVAudioPlayerNode> node(new AVAudioPlayerNode());
  node->core_->node = node.get();
  return node;
}

bool AVAudioPlayerNode::scheduleBuffer(std::shared_ptr<AVAudioPCMBuffer> buffer, std::optional<AVAudioTime> when,
                                       AVAudioPlayerNodeBufferOptions options,
                                       AVAudioPlayerNodeCompletionCallbackType callbackType,
                                       AVAudioPlayerNodeCompletionHandler completion) {
  auto& p = static_cast<detail::PlayerCore&>(*core_);
  // Buffers without float data are refused here, since produce() reads only floats.
  if (!buffer || !buffer->floatChannelData()) return false;
  std::lock_guard lock(p.control);
  if (!p.format || buffer->format().channelCount() != p.format->channelCount() ||
      buffer->format().sampleRate() != p.format->sampleRate())
    return false;
  auto* b = new detail::ScheduledBuffer;
  b->buffer = std::move(buffer);
  // The length is captured now, so a later setFrameLength() does not change what is played.
  b->frames = b->buffer->frameLength();
  b->loops = options == AVAudioPlayerNodeBufferOptions::loops;
  b->callbackType = callbackType;
  b->completion = std::move(completion);
  if (when && when->isSampleTimeValid()) {
    b->hasTime = true;
    const double rate = when->sampleRate();
    // Converts a time given at another rate: sample 48000 at 48000 Hz becomes frame 44100 for a
    // 44100 Hz player.
    b->start = (rate > 0 && rate != p.format->sampleRate())
                   ? std::llround(static_cast<double>(when->sampleTime()) * p.format->sampleRate() / rate)
                   : when->sampleTime();
  }
  // Relaxed is enough: stop() raises the number under the same lock.
  b->generation = p.generation->load(std::memory_order_relaxed);
  b->playerGeneration = p.generation;
  p.incoming.push(b);
  return true;
}

void AVAudioPlayerNode::play() {
  auto& p = static_cast<detail::PlayerCore&>(*core_);
  std::lock_guard lock(p.control);
  // While already playing, a second call changes nothing, so the first start time stands.
  if (p.playRequested()) return;
  p.startHostNs.store(0, std::memory_order_relaxed);
  p.playGeneration.store(p.generation->load(std::memory_order_relaxed), std::memory_order_release);
}

void AVAudioPlayerNode::play(const AVAudioTime& when) {
  if (!when.isHostTimeValid()) {
    play();
    return;
  }
  auto& p = static_cast<detail::PlayerCore&>(*core_);
  std::lock_guard lock(p.control);
  if (p.playRequested()) return;
  // At least 1, because 0 tells the render side to start immediately.
  p.startHostNs.store(std::max<std::uint64_t>(1, ca::AudioConvertHostTimeToNanos(when.hostTime())), std::memory_order_relaxed);
  p.playGeneration.store(p.generation->load(std::memory_order_relaxed), std::memory_order_release);
}

void AVAudioPlayerNode::stop() {
  auto& p = static_cast<detail::PlayerCore&>(*core_);
  std::lock_guard lock(p.control);
  // Buffers scheduled after this carry the new number and wait for the next play().
  p.generation->fetch_add(1, std::memory_order_acq_rel);
}

bool AVAudioPlayerNode::isPlaying() const { return static_cast<detail::PlayerCore&>(*core_).playRequested(); }

}  // namespace av
