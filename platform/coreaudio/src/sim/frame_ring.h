// A single-producer single-consumer ring of stereo float frames, each with the host time (ns) at
// which it was presented. The output device's IO thread writes what a tap hears; the aggregate
// device's IO thread reads it. Neither side blocks or allocates.
//
// Indices only grow (64-bit, no wrap in practice). The producer publishes frames with a release
// store of writeIndex_ after writing them; the consumer's acquire load of writeIndex_ makes them
// visible. The consumer frees space with a release store of readIndex_, which the producer reads
// with acquire before it overwrites anything. reset() is for a quiescent ring only (neither side
// running), which the server guarantees by calling it before the consumer's thread starts and
// under the lock the producer writes under.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace simaudio::detail {

class FrameRing {
 public:
  explicit FrameRing(std::size_t capacityPow2) : mask_(capacityPow2 - 1), samples_(2 * capacityPow2), hostNs_(capacityPow2) {}

  // Writes up to n frames; returns how many fit (the rest is dropped).
  std::size_t write(const float* stereo, const std::uint64_t* hostNs, std::size_t n) {
    const std::uint64_t w = writeIndex_.load(std::memory_order_relaxed);
    const std::uint64_t r = readIndex_.load(std::memory_order_acquire);
    const std::size_t space = (mask_ + 1) - static_cast<std::size_t>(w - r);
    const std::size_t k = std::min(n, space);
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t slot = static_cast<std::size_t>(w + i) & mask_;
      samples_[2 * slot] = stereo[2 * i];
      samples_[2 * slot + 1] = stereo[2 * i + 1];
      hostNs_[slot] = hostNs[i];
    }
    writeIndex_.store(w + k, std::memory_order_release);
    return k;
  }

  // Reads up to n frames into `stereo`; *firstHostNs gets the first frame's host time.
  std::size_t read(float* stereo, std::size_t n, std::uint64_t* firstHostNs) {
    const std::uint64_t r = readIndex_.load(std::memory_order_relaxed);
    const std::uint64_t w = writeIndex_.load(std::memory_order_acquire);
    const std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(w - r));
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t slot = static_cast<std::size_t>(r + i) & mask_;
      stereo[2 * i] = samples_[2 * slot];
      stereo[2 * i + 1] = samples_[2 * slot + 1];
    }
    if (k && firstHostNs) *firstHostNs = hostNs_[static_cast<std::size_t>(r) & mask_];
    readIndex_.store(r + k, std::memory_order_release);
    return k;
  }

  void reset() { readIndex_.store(writeIndex_.load(std::memory_order_relaxed), std::memory_order_relaxed); }

 private:
  const std::size_t mask_;
  std::vector<float> samples_;
  std::vector<std::uint64_t> hostNs_;
  std::atomic<std::uint64_t> writeIndex_{0};
  std::atomic<std::uint64_t> readIndex_{0};
};

}  // namespace simaudio::detail
