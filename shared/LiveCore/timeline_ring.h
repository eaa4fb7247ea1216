// TimelineRing: frame-numbered slots shared by one writer thread and any number of readers.
//
// Frame n lives in slot n mod capacity, `width` floats wide, with a 64-bit tag holding n once the
// slot is complete, or kEmpty while the slot is empty or being rewritten. It is a seqlock per
// slot whose sequence is the frame number itself (frame numbers only grow, so no ABA):
//
//   writer                                   reader
//   tag = kEmpty            (relaxed)        t1 = tag               (acquire)  t1 == n, else absent
//   fence(release)                           samples                (relaxed atomic loads)
//   samples                 (relaxed)        fence(acquire)
//   tag = n                 (release)        t2 = tag               (relaxed)  t2 == n, else torn
//
// If the reader saw any sample of a later write, that write came after the writer's release
// fence, so the reader's acquire fence makes the kEmpty store visible and t2 != n. Samples are
// accessed through std::atomic_ref so that a racing copy is a well-defined (and ThreadSanitizer-
// clean) read of a value that the tag check then throws away; on x86-64 these are plain moves.
//
// Memory comes from calloc: zero samples, and pages that are never written are never backed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace live {

class TimelineRing {
public:
  static constexpr std::uint64_t kEmpty = UINT64_MAX;

  TimelineRing() = default;
  TimelineRing(const TimelineRing&) = delete;
  TimelineRing& operator=(const TimelineRing&) = delete;

  // Zeroed samples, every tag kEmpty. False when memory runs out.
  bool allocate(std::uint32_t capacity, std::uint32_t width) noexcept {
    if (capacity == 0 || width == 0) return false;
    const std::size_t slots = capacity;
    samples_.reset(static_cast<float*>(std::calloc(slots * width, sizeof(float))));
    tags_.reset(static_cast<std::uint64_t*>(std::malloc(slots * sizeof(std::uint64_t))));
    if (!samples_ || !tags_) return false;
    std::memset(tags_.get(), 0xFF, slots * sizeof(std::uint64_t));  // all bits set = kEmpty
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
    tag.store(kEmpty, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    float* dst = samples_.get() + slot * width_;
    for (std::uint32_t i = 0; i < width_; ++i) {
      std::atomic_ref<float>(dst[i]).store(frame[i], std::memory_order_relaxed);
    }
    tag.store(n, std::memory_order_release);
  }

  // Writer only: every slot back to zero samples and kEmpty. Slots already empty hold zeros
  // (a tag is kEmpty outside a write only before the first write or after a clear), so they are
  // skipped and untouched pages stay unbacked.
  void clear() noexcept {
    for (std::size_t slot = 0; slot < capacity_; ++slot) {
      std::atomic_ref<std::uint64_t> tag(tags_[slot]);
      if (tag.load(std::memory_order_relaxed) == kEmpty) continue;
      tag.store(kEmpty, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_release);
      float* dst = samples_.get() + slot * width_;
      for (std::uint32_t i = 0; i < width_; ++i) {
        std::atomic_ref<float>(dst[i]).store(0.0f, std::memory_order_relaxed);
      }
    }
  }

  // Any thread: the slot of frame n holds frame n. kEmpty itself is never a frame.
  bool holds(std::uint64_t n) const noexcept {
    if (n == kEmpty) return false;
    const std::size_t slot = static_cast<std::size_t>(n % capacity_);
    return std::atomic_ref<std::uint64_t>(tags_[slot]).load(std::memory_order_acquire) == n;
  }

  // Any thread: copies frame n into `out` (width floats). False when the slot did not hold
  // frame n before the copy (never written, or overwritten) or stopped holding it during the
  // copy (torn); `out` is then garbage.
  bool read(std::uint64_t n, float* out) const noexcept {
    if (n == kEmpty) return false;
    const std::size_t slot = static_cast<std::size_t>(n % capacity_);
    std::atomic_ref<std::uint64_t> tag(tags_[slot]);
    if (tag.load(std::memory_order_acquire) != n) return false;
    float* src = samples_.get() + slot * width_;
    for (std::uint32_t i = 0; i < width_; ++i) {
      out[i] = std::atomic_ref<float>(src[i]).load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return tag.load(std::memory_order_relaxed) == n;
  }

private:
  struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<float[], Free> samples_;
  std::unique_ptr<std::uint64_t[], Free> tags_;
  std::uint32_t capacity_ = 0;
  std::uint32_t width_ = 0;
};

}  // namespace live
