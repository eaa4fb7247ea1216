// TimelineRing: frame-numbered slots shared by one writer thread and any number of readers.
//
// Frame n lives in slot n mod capacity, `width` floats wide, with a 64-bit tag that names the
// frame the slot holds once it is complete, and reads "empty" while the slot is empty or being
// rewritten. It is a seqlock per slot whose sequence is the frame number itself (frame numbers
// only grow, so no ABA):
//
//   writer                                   reader
//   tag = empty             (relaxed)        t1 = tag               (acquire)  t1 == n, else absent
//   fence(release)                           samples                (relaxed atomic loads)
//   samples                 (relaxed)        fence(acquire)
//   tag = n                 (release)        t2 = tag               (relaxed)  t2 == n, else torn
//
// If the reader saw any sample of a later write, that write came after the writer's release
// fence, so the reader's acquire fence makes the empty store visible and t2 != n. Samples are
// accessed through std::atomic_ref so that a racing copy is a well-defined (and ThreadSanitizer-
// clean) read of a value that the tag check then throws away; on x86-64 these are plain moves.
//
// Frame n is stored in its tag as n + 1, so that 0 means empty and the whole ring can come from
// calloc: zero samples, empty tags, and pages never written are never backed. (A session's wet
// ring, about 38 MB at 44.1 kHz, costs no resident memory while native output bypasses it.)
// The frame number UINT64_MAX is therefore never stored; frame numbers never get near it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace live {

class TimelineRing {
public:
  static constexpr std::uint64_t kNoFrame = UINT64_MAX;

  TimelineRing() = default;
  TimelineRing(const TimelineRing&) = delete;
  TimelineRing& operator=(const TimelineRing&) = delete;

  // Zeroed samples, every slot empty. False when memory runs out.
  bool allocate(std::uint32_t capacity, std::uint32_t width) noexcept {
    if (capacity == 0 || width == 0) return false;
    const std::size_t slots = capacity;
    samples_.reset(static_cast<float*>(std::calloc(slots * width, sizeof(float))));
    tags_.reset(static_cast<std::uint64_t*>(std::calloc(slots, sizeof(std::uint64_t))));
    if (!samples_ || !tags_) return false;
    capacity_ = capacity;
    width_ = width;
    return true;
  }

  std::uint32_t capacity() const noexcept { return capacity_; }
  std::uint32_t width() const noexcept { return width_; }

  // Writer only: stores `width` floats as frame n.
  void write(std::uint64_t n, const float* frame) noexcept {
    const std::size_t slot = static_cast<std::size_t>(n % capacity_);
    std::atomic_ref<std::uint64_t> tag(tags_[slot]);
    tag.store(kEmptyTag, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    float* dst = samples_.get() + slot * width_;
    for (std::uint32_t i = 0; i < width_; ++i) {
      std::atomic_ref<float>(dst[i]).store(frame[i], std::memory_order_relaxed);
    }
    tag.store(n + 1, std::memory_order_release);
  }

  // Writer only: every slot back to zero samples and an empty tag. Slots already empty hold
  // zeros (outside a write a tag is empty only before the first write or after a clear), so
  // they are skipped and untouched pages stay unbacked.
  void clear() noexcept {
    for (std::size_t slot = 0; slot < capacity_; ++slot) {
      std::atomic_ref<std::uint64_t> tag(tags_[slot]);
      if (tag.load(std::memory_order_relaxed) == kEmptyTag) continue;
      tag.store(kEmptyTag, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_release);
      float* dst = samples_.get() + slot * width_;
      for (std::uint32_t i = 0; i < width_; ++i) {
        std::atomic_ref<float>(dst[i]).store(0.0f, std::memory_order_relaxed);
      }
    }
  }

  // Any thread: the slot of frame n holds frame n.
  bool holds(std::uint64_t n) const noexcept {
    if (n == kNoFrame) return false;
    const std::size_t slot = static_cast<std::size_t>(n % capacity_);
    return std::atomic_ref<std::uint64_t>(tags_[slot]).load(std::memory_order_acquire) == n + 1;
  }

  // Any thread: copies frame n into `out` (width floats). False when the slot did not hold
  // frame n before the copy (never written, or overwritten) or stopped holding it during the
  // copy (torn); `out` is then garbage.
  bool read(std::uint64_t n, float* out) const noexcept {
    if (n == kNoFrame) return false;
    const std::size_t slot = static_cast<std::size_t>(n % capacity_);
    std::atomic_ref<std::uint64_t> tag(tags_[slot]);
    if (tag.load(std::memory_order_acquire) != n + 1) return false;
    float* src = samples_.get() + slot * width_;
    for (std::uint32_t i = 0; i < width_; ++i) {
      out[i] = std::atomic_ref<float>(src[i]).load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return tag.load(std::memory_order_relaxed) == n + 1;
  }

private:
  static constexpr std::uint64_t kEmptyTag = 0;

  struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<float[], Free> samples_;
  std::unique_ptr<std::uint64_t[], Free> tags_;
  std::uint32_t capacity_ = 0;
  std::uint32_t width_ = 0;
};

}  // namespace live
