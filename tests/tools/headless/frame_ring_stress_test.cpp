// The speaker recording's ring between a producer thread (the IO procedure) and the writer
// thread: every frame pushed is drained once, in order, whatever the two threads' timing; what
// does not fit is dropped whole and counted, never half-written.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FrameRing.h"

namespace headless {
namespace {

TEST(FrameRingStressTest, EveryFrameKeptIsDrainedOnceInOrderAndTheRestAreCounted) {
  constexpr std::uint64_t kBuffers = 20000;
  FrameRing ring(1000);  // small, so the producer wraps it often and now and then finds it full
  std::atomic<bool> done{false};
  std::uint64_t kept = 0, droppedFrames = 0;
  std::thread producer([&] {
    std::vector<float> buffer;
    std::uint64_t next = 0;  // the value of the next frame offered
    for (std::uint64_t b = 0; b < kBuffers; ++b) {
      const std::size_t n = 1 + b % 300;  // buffer sizes of every kind, up to under a third of the ring
      buffer.resize(2 * n);
      for (std::size_t i = 0; i < n; ++i) {
        buffer[2 * i] = static_cast<float>(next + i);
        buffer[2 * i + 1] = -static_cast<float>(next + i);
      }
      if (ring.push(buffer.data(), n)) kept += n;
      else droppedFrames += n;
      next += n;
    }
    done = true;
  });
  // The consumer: frames must come as a strictly increasing sequence (gaps only where a whole
  // buffer was dropped), each with its two channels together.
  std::uint64_t drained = 0;
  float last = -1;
  bool ordered = true;
  const auto take = [&](const float* samples, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
      ordered = ordered && samples[2 * i] > last && samples[2 * i + 1] == -samples[2 * i];
      last = samples[2 * i];
    }
    drained += frames;
  };
  while (!done) ring.drain(take);
  producer.join();
  ring.drain(take);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(drained, kept);
  EXPECT_EQ(ring.pushed(), kept);
  EXPECT_EQ(ring.dropped(), droppedFrames);
  EXPECT_GT(kept, 0u);
}

}  // namespace
}  // namespace headless
