/*
 * Provides the building blocks that rendering shares with other threads: planar sample storage,
 * channel mapping, lock-free hand-over stacks, the volume mailbox and the tap's ring buffer. Each
 * hand-over writes its data first and then publishes it with a release operation, which the reader
 * matches with an acquire. The render side's calls do not block: a torn read or a full ring is
 * reported and the cycle moves on.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "graph.h"

namespace av::detail {

void Planes::allocate(std::uint32_t channels, std::uint32_t frames) {
  channels_ = std::min(channels, kMaxRenderChannels);
  frames_ = frames;
  storage_.assign(static_cast<std::size_t>(channels_) * frames, 0.0f);
  ptr_.fill(nullptr);
  // The channels share one vector, so with 512 frames channel 1 starts at index 512. Allocating
  // again invalidates pointers handed out earlier; entries past the channel count stay null.
  for (std::uint32_t c = 0; c < channels_; ++c) ptr_[c] = storage_.data() + static_cast<std::size_t>(c) * frames;
}

void Planes::zero(std::uint32_t frames, std::uint32_t offset) {
  for (std::uint32_t c = 0; c < channels_; ++c) std::fill_n(ptr_[c] + offset, frames, 0.0f);
}

void mapChannels(const float* const* from, std::uint32_t fc, float* const* to, std::uint32_t tc, std::uint32_t n,
                 std::uint32_t toOffset, bool add) {
  auto put = [&](float* dst, const float* src, float scale) {
    dst += toOffset;
    if (add) {
      for (std::uint32_t i = 0; i < n; ++i) dst[i] += scale * src[i];
    } else {
      for (std::uint32_t i = 0; i < n; ++i) dst[i] = scale * src[i];
    }
  };
  if (fc == 0 || tc == 0) return;
  if (fc == tc) {
    for (std::uint32_t c = 0; c < tc; ++c) put(to[c], from[c], 1.0f);
  } else if (fc == 1) {
    for (std::uint32_t c = 0; c < tc; ++c) put(to[c], from[0], 1.0f);
  } else if (fc == 2 && tc == 1) {
    // Stereo to mono takes the average: 0.8 and 0.4 give 0.6. This first half obeys add, while the
    // second half must add in either case or it would erase the first.
    put(to[0], from[0], 0.5f);
    float* dst = to[0] + toOffset;
    for (std::uint32_t i = 0; i < n; ++i) dst[i] += 0.5f * from[1][i];
  } else {
    // Other layouts are matched by index: surplus source channels are dropped, and surplus targets
    // are cleared unless adding, when their content must survive.
    for (std::uint32_t c = 0; c < std::min(fc, tc); ++c) put(to[c], from[c], 1.0f);
    if (!add)
      for (std::uint32_t c = fc; c < tc; ++c) std::fill_n(to[c] + toOffset, n, 0.0f);
  }
}

BufferStack::~BufferStack() {
  // std::exchange() reads b->next before the old node is deleted.
  for (ScheduledBuffer* b = takeAll(); b;) delete std::exchange(b, b->next);
}

void BufferStack::push(ScheduledBuffer* b) {
  ScheduledBuffer* head = head_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads head, so the link is set again on each attempt.
    b->next = head;
  } while (!head_.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed));
}

ScheduledBuffer* BufferStack::takeAll() {
  // Detaching the whole list in one step avoids the races of popping single nodes. The reversal
  // below restores the order in which buffers were scheduled.
  ScheduledBuffer* list = head_.exchange(nullptr, std::memory_order_acquire);
  ScheduledBuffer* reversed = nullptr;  // the stack is newest first
  while (list) {
    ScheduledBuffer* next = list->next;
    list->next = reversed;
    reversed = list;
    list = next;
  }
  return reversed;
}

void ParameterMailbox::post(float value, std::uint32_t ramp) {
  std::lock_guard lock(writers);
  const std::uint64_t s = sequence.load(std::memory_order_relaxed);
  // An odd sequence marks a write in progress and the next even one completes it. The mutex keeps
  // writers apart, so plain stores are enough.
  sequence.store(s + 1, std::memory_order_relaxed);
  target.store(value, std::memory_order_release);
  rampFrames.store(ramp, std::memory_order_release);
  sequence.store(s + 2, std::memory_order_release);
  latest.store(value, std::memory_order_relaxed);
}

bool ParameterMailbox::take(std::uint64_t* seen, float* value, std::uint32_t* ramp) const {
  const std::uint64_t s1 = sequence.load(std::memory_order_acquire);
  // Nothing new, or a writer is halfway. *seen is left alone on failure, so the next call tries
  // again.
  if ((s1 & 1) || s1 == *seen) return false;
  const float v = target.load(std::memory_order_acquire);
  const std::uint32_t r = rampFrames.load(std::memory_order_acquire);
  if (sequence.load(std::memory_order_relaxed) != s1) return false;  // torn: try next cycle
  *seen = s1;
  *value = v;
  *ramp = r;
  return true;
}

bool TapState::write(const float* const* planes, std::uint32_t channels, std::uint32_t n, const RenderTime& t) {
  const std::uint64_t w = writeIndex.load(std::memory_order_relaxed);
  const std::uint64_t r = readIndex.load(std::memory_order_acquire);
  // The indices only grow, so w - r is the number of unread frames. With capacity 16384 and 16000
  // unread, a block of 512 does not fit and is dropped whole; returning true still reports work
  // for the reader.
  if (capacity - (w - r) < n) {
    overruns.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const std::uint32_t tc = format.channelCount();
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t slot = static_cast<std::size_t>((w + i) & (capacity - 1));
    for (std::uint32_t c = 0; c < tc; ++c)
      samples[static_cast<std::size_t>(c) * capacity + slot] = c < channels ? planes[c][i] : 0.0f;
    // Each frame gets its own host time: at 48000 Hz, frame 48 is stamped 1000000 ns after the
    // cycle's start.
    hostNs[slot] = t.hostNs + static_cast<std::uint64_t>(std::llround(i * 1e9 / t.rate));
    sampleTime[slot] = t.sampleTime + i;
  }
  // Published last, so a reader that sees the new index also sees the samples and times.
  writeIndex.store(w + n, std::memory_order_release);
  return w + n - r >= bufferSize;
}

PlanStack::~PlanStack() {
  for (RenderPlan* p = takeAll(); p;) delete std::exchange(p, p->next);
}

void PlanStack::push(RenderPlan* p) {
  RenderPlan* head = head_.load(std::memory_order_relaxed);
  do {
    p->next = head;
  } while (!head_.compare_exchange_weak(head, p, std::memory_order_release, std::memory_order_relaxed));
}

// Unlike BufferStack, this keeps the newest plan first.
RenderPlan* PlanStack::takeAll() { return head_.exchange(nullptr, std::memory_order_acquire); }

}  // namespace av::detail
