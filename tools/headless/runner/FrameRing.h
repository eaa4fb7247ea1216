// A ring of interleaved stereo frames between one producer (a real-time IO procedure: push()
// neither allocates nor waits) and one consumer (a writer thread: drain()). Frames that do not
// fit are dropped whole, buffer by buffer, and counted.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace headless {

class FrameRing {
 public:
  explicit FrameRing(std::size_t capacityFrames) : samples_(2 * std::max<std::size_t>(capacityFrames, 1), 0.0f) {}

  std::size_t capacity() const { return samples_.size() / 2; }

  // The producer's: all `frames` frames, or none when they do not fit (then counted as dropped).
  bool push(const float* samples, std::size_t frames) {
    const std::uint64_t produced = produced_.load(std::memory_order_relaxed);
    if (produced - consumed_.load(std::memory_order_acquire) + frames > capacity()) {
      dropped_.store(dropped_.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
      return false;
    }
    for (std::size_t done = 0; done < frames;) {
      const auto offset = static_cast<std::size_t>((produced + done) % capacity());
      const std::size_t k = std::min(frames - done, capacity() - offset);
      std::memcpy(samples_.data() + 2 * offset, samples + 2 * done, k * 2 * sizeof(float));
      done += k;
    }
    produced_.store(produced + frames, std::memory_order_release);
    return true;
  }

  // The consumer's: hands every frame pushed so far to `sink(const float* samples, std::size_t
  // frames)`, in order, in at most two pieces; the frames handed over.
  template <class Sink>
  std::size_t drain(Sink&& sink) {
    const std::uint64_t end = produced_.load(std::memory_order_acquire);
    std::uint64_t at = consumed_.load(std::memory_order_relaxed);
    const auto start = at;
    while (at < end) {
      const auto offset = static_cast<std::size_t>(at % capacity());
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, capacity() - offset));
      sink(samples_.data() + 2 * offset, n);
      at += n;
      consumed_.store(at, std::memory_order_release);
    }
    return static_cast<std::size_t>(at - start);
  }

  // Frames pushed (kept) and dropped so far; either thread.
  std::uint64_t pushed() const { return produced_.load(std::memory_order_acquire); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::vector<float> samples_;
  std::atomic<std::uint64_t> produced_{0};  // release after the samples
  std::atomic<std::uint64_t> consumed_{0};  // release after the copy out
  std::atomic<std::uint64_t> dropped_{0};   // the producer's only
};

}  // namespace headless
