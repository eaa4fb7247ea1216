// Capture and inference racing on a small ring. Every frame carries its own number, so the
// reader can prove that each window it accepts is whole and in order, and that every frame it
// never saw is accounted for as dropped.
#include <MarloLiveCore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kCapacity = 160;
constexpr uint32_t kWindow = 120;
constexpr uint32_t kDelay = 32;
constexpr uint32_t kQuantum = 32;
constexpr uint64_t kTotalFrames = 5'000'000;

// Two channels that both identify the frame; exact in float below 2^24.
float left_of(uint64_t n) { return static_cast<float>(n % (1u << 24)); }
float right_of(uint64_t n) { return -static_cast<float>((n * 7 + 3) % (1u << 24)); }

TEST(LiveCoreStress, WindowsAreWholeOrderedAndEveryLostFrameIsCounted) {
  const LiveConfig config{48000, 2, 1, kCapacity, kWindow, kDelay, kQuantum};
  LiveCore* core = live_core_create(&config);
  ASSERT_NE(core, nullptr);

  std::atomic<bool> writer_done{false};
  std::atomic<bool> reader_done{false};

  std::thread writer([&] {
    std::mt19937 rng(1234);
    std::vector<float> block;
    uint64_t next = 0;
    int round = 0;
    while (next < kTotalFrames) {
      // Alternate a paced phase (the reader keeps up: contiguous windows) with a burst phase
      // (the reader is lapped: jumps, retries and torn frames). Every burst ends with one block
      // larger than the ring.
      const bool burst = (round++ % 2) == 1;
      const int blocks = burst ? 300 : 20;
      for (int b = 0; b < blocks && next < kTotalFrames; ++b) {
        uint32_t frames = 1 + rng() % 300;
        if (burst && b == blocks - 1) frames = kCapacity + 1 + rng() % 500;
        block.resize(std::size_t{frames} * 2);
        for (uint32_t i = 0; i < frames; ++i) {
          block[2 * i] = left_of(next + i);
          block[2 * i + 1] = right_of(next + i);
        }
        EXPECT_EQ(live_core_capture_interleaved_at_time_ns(core, block.data(), frames, next + 1),
                  next);
        next += frames;
        if (!burst) {
          while (live_core_metrics(core).queued_input_frames >= kWindow &&
                 !reader_done.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
          }
        }
      }
    }
    writer_done.store(true, std::memory_order_release);
  });

  // Any-thread readers of the core while it runs: metrics, readiness, discontinuity marks.
  std::atomic<uint64_t> marks{0};
  std::thread observer([&] {
    uint64_t last_captured = 0;
    while (!reader_done.load(std::memory_order_acquire)) {
      const LiveCoreMetrics m = live_core_metrics(core);
      EXPECT_GE(m.captured_frames, last_captured);
      last_captured = m.captured_frames;
      (void)live_core_is_activation_ready(core);
      if (marks.load(std::memory_order_relaxed) < 50) {
        live_core_mark_input_discontinuity(core);
        marks.fetch_add(1, std::memory_order_relaxed);
      }
      std::this_thread::yield();
    }
  });

  std::vector<float> window(std::size_t{kWindow} * 2);
  uint64_t expected_start = 0;
  uint64_t windows = 0;
  uint64_t discontinuous = 0;
  uint64_t gaps = 0;
  uint64_t jumps = 0;
  // The reader; a failed assertion returns from it, and the threads are still joined below.
  [&] {
    for (;;) {
      uint64_t start = 0;
      uint32_t disc = 0;
      const uint32_t got = live_core_pop_input_window(core, window.data(), kWindow, &start, &disc);
      if (got == 0) {
        if (writer_done.load(std::memory_order_acquire) &&
            live_core_metrics(core).queued_input_frames < kWindow) {
          return;
        }
        std::this_thread::yield();
        continue;
      }
      ASSERT_EQ(got, kWindow);
      ++windows;
      if (disc != 0) ++discontinuous;
      // No reordering; a skip is always marked.
      ASSERT_GE(start, expected_start);
      if (start != expected_start) {
        ASSERT_EQ(disc, 1u) << "frames " << expected_start << ".." << start << " skipped unmarked";
        gaps += start - expected_start;
        ++jumps;
      }
      // No torn frame accepted as good.
      for (uint32_t i = 0; i < kWindow; ++i) {
        ASSERT_EQ(window[2 * i], left_of(start + i)) << "frame " << start + i;
        ASSERT_EQ(window[2 * i + 1], right_of(start + i)) << "frame " << start + i;
      }
      // Separated frames go back under the same numbers.
      ASSERT_EQ(live_core_submit_wet(core, start, window.data(), kWindow, 2, 1), kWindow);
      expected_start = start + kWindow;
    }
  }();
  reader_done.store(true, std::memory_order_release);
  writer.join();
  observer.join();

  const LiveCoreMetrics m = live_core_metrics(core);
  EXPECT_EQ(m.captured_frames, expected_start + m.queued_input_frames);
  EXPECT_EQ(m.model_windows, windows);
  EXPECT_EQ(m.discontinuities, discontinuous);
  // Every frame is either handed out or counted as dropped, exactly once.
  EXPECT_EQ(m.dropped_input_frames, gaps);
  EXPECT_EQ(windows * kWindow + gaps, expected_start);
  EXPECT_GT(jumps, 0u);
  EXPECT_GT(windows - jumps, 0u);
  live_core_destroy(core);
}

}  // namespace
