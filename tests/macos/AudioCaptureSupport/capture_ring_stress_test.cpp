// The audio input procedure and the capture worker racing on a small ring. Every chunk carries
// its sequence number in its host time and in every sample, so the consumer can prove that no
// chunk is lost without a counted drop, none comes out of order and none is torn.
#include <MarloLiveCore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kCapacity = 8;
constexpr uint32_t kMaxFrames = 256;
constexpr uint32_t kChannels = 2;
constexpr uint64_t kChunks = 60'000;
// The producer and the consumer yield to each other all the time; on a machine whose cores are
// busy with other work each yield can give away a whole time slice, so the producer stops early
// once this much time has passed. Every chunk it wrote is still accounted for.
constexpr auto kProducerTime = std::chrono::seconds(10);

uint32_t frames_of(uint64_t seq) { return 1 + static_cast<uint32_t>((seq * 2654435761u) % kMaxFrames); }
float sample_of(uint64_t seq, uint32_t i) { return static_cast<float>((seq * 3 + i) % (1u << 24)); }

TEST(CaptureRingStress, NoLossWithoutACountedDropNoReorderingNoTornChunk) {
  MacCaptureRing* ring = mac_capture_ring_create(kCapacity, kMaxFrames, kChannels);
  ASSERT_NE(ring, nullptr);
  mac_capture_ring_start(ring);

  std::atomic<bool> producer_done{false};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> produced{0};
  std::thread producer([&] {
    const auto until = std::chrono::steady_clock::now() + kProducerTime;
    std::mt19937 rng(42);
    std::vector<float> data(std::size_t{kMaxFrames} * kChannels);
    uint64_t refused = 0;
    uint64_t seq = 1;
    for (; seq <= kChunks && (seq % 256 != 0 || std::chrono::steady_clock::now() < until); ++seq) {
      const uint32_t frames = frames_of(seq);
      for (uint32_t i = 0; i < frames * kChannels; ++i) data[i] = sample_of(seq, i);
      if (!mac_capture_ring_write(ring, data.data(), frames, seq)) ++refused;
      if (seq % 500 == 0) mac_capture_ring_report_error(ring, static_cast<int32_t>(seq));
      // Mostly steady, sometimes a burst that fills the ring.
      if (rng() % 4 != 0) std::this_thread::yield();
    }
    rejected.store(refused, std::memory_order_relaxed);
    produced.store(seq - 1, std::memory_order_relaxed);
    producer_done.store(true, std::memory_order_release);
  });

  std::vector<float> dst(std::size_t{kMaxFrames} * kChannels);
  uint64_t received = 0;
  uint64_t last_seq = 0;
  int32_t last_error = 0;
  uint64_t reads = 0;
  [&] {
    for (;;) {
      // Seen before the read: once the producer is done, a full-size read that finds nothing
      // means the ring is empty for good (a full-size read never skips).
      const bool done = producer_done.load(std::memory_order_acquire);
      // Now and then offer too small a buffer, so chunks are also skipped on this side.
      const bool small = !done && (++reads % 97) == 0;
      uint32_t frames = 0;
      uint64_t seq = 0;
      const bool ok = mac_capture_ring_read(ring, dst.data(), small ? 1 : kMaxFrames, &frames, &seq);
      if (const int32_t e = mac_capture_ring_take_error(ring); e != 0) {
        ASSERT_GT(e, last_error) << "a later report replaces an earlier one, never the reverse";
        last_error = e;
      }
      if (!ok) {
        if (done && !small) return;
        std::this_thread::yield();
        continue;
      }
      ASSERT_GT(seq, last_seq) << "reordered";
      ASSERT_EQ(frames, frames_of(seq));
      for (uint32_t i = 0; i < frames * kChannels; ++i) {
        ASSERT_EQ(dst[i], sample_of(seq, i)) << "chunk " << seq << " torn at " << i;
      }
      last_seq = seq;
      ++received;
    }
  }();
  producer.join();

  // Every chunk is accounted for exactly once: received, or counted as dropped (refused by a
  // full ring, or skipped as too large for the reader's buffer).
  const uint64_t dropped = mac_capture_ring_dropped_chunks(ring);
  EXPECT_EQ(received + dropped, produced.load());
  EXPECT_GE(dropped, rejected.load());
  EXPECT_GT(received, 0u);
  mac_capture_ring_destroy(ring);
}

}  // namespace
