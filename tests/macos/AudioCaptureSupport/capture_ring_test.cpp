/*
 * Drives the capture ring's C interface from a single thread, so every outcome is exact: which
 * writes are refused, what a read returns or skips, and when the drop count and the error slot
 * change. Tests that need a running ring mostly get it from started_ring, fill it with chunk
 * buffers whose samples share one tag, and drain it through read, which gathers the result and
 * out-parameters of one call. RingPtr owns each ring, so it is destroyed even when a failed ASSERT
 * leaves the test early.
 */
#include <MarloLiveCore.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// unique_ptr does not call its deleter on null, so a refused creation can be held in a RingPtr
// too.
struct RingDeleter {
  void operator()(MacCaptureRing* r) const { mac_capture_ring_destroy(r); }
};
using RingPtr = std::unique_ptr<MacCaptureRing, RingDeleter>;

RingPtr started_ring(uint32_t capacity, uint32_t max_frames, uint32_t channels = 2) {
  RingPtr ring(mac_capture_ring_create(capacity, max_frames, channels));
  // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
  // function that returns a value.
  EXPECT_NE(ring, nullptr);
  mac_capture_ring_start(ring.get());
  return ring;
}

// A chunk whose samples all carry its tag.
std::vector<float> chunk(uint32_t frames, float tag, uint32_t channels = 2) {
  return std::vector<float>(std::size_t{frames} * channels, tag);
}

struct Read {
  bool ok = false;
  uint32_t frames = 0;
  uint64_t host_time = 0;
  std::vector<float> samples;
};

Read read(MacCaptureRing* ring, uint32_t capacity_frames, uint32_t channels = 2) {
  Read r;
  // No test uses -1 as a tag, so a sample the ring failed to write shows up in the comparison.
  r.samples.assign(std::size_t{capacity_frames} * channels, -1.0f);
  r.ok = mac_capture_ring_read(ring, r.samples.data(), capacity_frames, &r.frames, &r.host_time);
  // Trimming to the frames delivered lets one vector comparison check both length and content: 3
  // stereo frames read into room for 8 leave 6 of 16 floats. After a failed read the vector keeps
  // its full size.
  if (r.ok) r.samples.resize(std::size_t{r.frames} * channels);
  return r;
}

TEST(CaptureRing, CreateNeedsTwoSlotsAndNonZeroSizes) {
  struct Case {
    uint32_t capacity, max_frames, channels;
    bool created;
  };
  // One slot is already too few, while 2/1/1 is the smallest ring accepted. The product of the
  // last row is close to 2^96, beyond a 64-bit size.
  const Case cases[] = {
      {1, 4096, 2, false}, {0, 4096, 2, false}, {128, 0, 2, false}, {128, 4096, 0, false},
      {2, 1, 1, true},     {128, 4096, 2, true},
      // Slot memory that cannot even be sized is refused, not wrapped around.
      {UINT32_MAX, UINT32_MAX, UINT32_MAX, false},
  };
  for (const auto& c : cases) {
    RingPtr ring(mac_capture_ring_create(c.capacity, c.max_frames, c.channels));
    EXPECT_EQ(ring != nullptr, c.created) << c.capacity << "/" << c.max_frames << "/" << c.channels;
    if (ring) {
      EXPECT_FALSE(mac_capture_ring_is_running(ring.get())) << "created stopped";
    }
  }
}

TEST(CaptureRing, ChunksComeOutWholeAndInOrderWithTheirHostTimes) {
  auto ring = started_ring(4, 8);
  const auto a = chunk(3, 1.0f);
  const auto b = chunk(8, 2.0f);
  ASSERT_TRUE(mac_capture_ring_write(ring.get(), a.data(), 3, 100));
  // This chunk fills its slot exactly, 8 of 8 frames, and its host time of 0 must come back as an
  // ordinary value.
  ASSERT_TRUE(mac_capture_ring_write(ring.get(), b.data(), 8, 0));

  Read first = read(ring.get(), 8);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.frames, 3u);
  EXPECT_EQ(first.host_time, 100u);
  EXPECT_EQ(first.samples, a);
  Read second = read(ring.get(), 8);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.frames, 8u);
  EXPECT_EQ(second.host_time, 0u);
  EXPECT_EQ(second.samples, b);
  EXPECT_FALSE(read(ring.get(), 8).ok) << "empty";
  EXPECT_EQ(mac_capture_ring_dropped_chunks(ring.get()), 0u);
}

TEST(CaptureRing, RejectedWritesCountADropOnlyWhenTheRingIsFull) {
  auto ring = started_ring(4, 4096);
  // One frame over the slot size. The buffer really holds 4097 frames, so the size alone is the
  // reason for the refusal.
  const auto data = chunk(4097, 0.5f);
  EXPECT_FALSE(mac_capture_ring_write(ring.get(), data.data(), 4097, 1)) << "oversized";
  EXPECT_FALSE(mac_capture_ring_write(ring.get(), data.data(), 0, 1));
  EXPECT_FALSE(mac_capture_ring_write(ring.get(), nullptr, 16, 1));
  EXPECT_FALSE(mac_capture_ring_write(nullptr, data.data(), 16, 1));
  EXPECT_EQ(mac_capture_ring_dropped_chunks(ring.get()), 0u);

  // All four slots must be usable: the ring may not keep one empty to tell full from empty.
  for (int i = 0; i < 4; ++i) {
    const auto c = chunk(16, static_cast<float>(i));
    EXPECT_TRUE(mac_capture_ring_write(ring.get(), c.data(), 16, i)) << i;
  }
  const auto fifth = chunk(16, 99.0f);
  EXPECT_FALSE(mac_capture_ring_write(ring.get(), fifth.data(), 16, 4));
  EXPECT_EQ(mac_capture_ring_dropped_chunks(ring.get()), 1u);

  // The newest chunk was the one lost: the queued ones are intact.
  Read r = read(ring.get(), 16);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.samples, chunk(16, 0.0f));
  EXPECT_TRUE(mac_capture_ring_write(ring.get(), fifth.data(), 16, 5)) << "one slot freed";
  // The read took tag 0 and freed its slot, so 99 queues behind 1, 2 and 3 and must come out last.
  for (float expected : {1.0f, 2.0f, 3.0f, 99.0f}) {
    r = read(ring.get(), 16);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.samples.front(), expected);
  }
}

TEST(CaptureRing, StoppedRingRefusesWritesButDrainsWhatItHolds) {
  // Created without started_ring, because the first write has to meet a ring that was never
  // started.
  RingPtr ring(mac_capture_ring_create(4, 16, 2));
  const auto c = chunk(16, 1.0f);
  EXPECT_FALSE(mac_capture_ring_write(ring.get(), c.data(), 16, 1)) << "not started";
  mac_capture_ring_start(ring.get());
  EXPECT_TRUE(mac_capture_ring_is_running(ring.get()));
  EXPECT_TRUE(mac_capture_ring_write(ring.get(), c.data(), 16, 1));
  mac_capture_ring_stop(ring.get());
  EXPECT_FALSE(mac_capture_ring_is_running(ring.get()));
  EXPECT_FALSE(mac_capture_ring_write(ring.get(), c.data(), 16, 2));
  // Neither refusal counts as a drop, as the ring was not running at the time.
  EXPECT_EQ(mac_capture_ring_dropped_chunks(ring.get()), 0u);
  EXPECT_TRUE(read(ring.get(), 16).ok);
  EXPECT_FALSE(read(ring.get(), 16).ok);
}

TEST(CaptureRing, AChunkTooLargeForTheReaderIsSkippedAndCounted) {
  auto ring = started_ring(4, 2048);
  const auto big = chunk(2048, 1.0f);
  const auto next = chunk(512, 2.0f);
  ASSERT_TRUE(mac_capture_ring_write(ring.get(), big.data(), 2048, 1));
  ASSERT_TRUE(mac_capture_ring_write(ring.get(), next.data(), 512, 2));
  // This read fails but still consumes: 2048 frames do not fit in 1024, so the chunk is discarded
  // and counted. The call does not go on to the next chunk, which waits for the following read.
  EXPECT_FALSE(read(ring.get(), 1024).ok);
  EXPECT_EQ(mac_capture_ring_dropped_chunks(ring.get()), 1u);
  Read r = read(ring.get(), 1024);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.host_time, 2u);
  EXPECT_EQ(r.samples, next);

  // Missing out-parameters consume nothing.
  ASSERT_TRUE(mac_capture_ring_write(ring.get(), next.data(), 512, 3));
  // The array is sized in samples, 1024 frames of 2 channels, while the capacity passed to the
  // read is in frames.
  float dst[1024 * 2];
  uint32_t frames = 0;
  uint64_t host_time = 0;
  EXPECT_FALSE(mac_capture_ring_read(ring.get(), dst, 1024, nullptr, &host_time));
  EXPECT_FALSE(mac_capture_ring_read(ring.get(), dst, 1024, &frames, nullptr));
  EXPECT_FALSE(mac_capture_ring_read(ring.get(), nullptr, 1024, &frames, &host_time));
  // Host time 3 shows that the chunk stayed queued through the three refused reads.
  EXPECT_TRUE(mac_capture_ring_read(ring.get(), dst, 1024, &frames, &host_time));
  EXPECT_EQ(host_time, 3u);
}

TEST(CaptureRing, ErrorMailboxHoldsTheLatestStatusUntilTaken) {
  auto ring = started_ring(2, 1, 1);
  // Zero is what an empty mailbox returns, so reporting it must neither store anything nor erase a
  // waiting status.
  mac_capture_ring_report_error(ring.get(), 0);
  EXPECT_EQ(mac_capture_ring_take_error(ring.get()), 0);
  mac_capture_ring_report_error(ring.get(), -50);
  mac_capture_ring_report_error(ring.get(), 0);  // ignored
  EXPECT_EQ(mac_capture_ring_take_error(ring.get()), -50);
  EXPECT_EQ(mac_capture_ring_take_error(ring.get()), 0);
  mac_capture_ring_report_error(ring.get(), -10874);
  mac_capture_ring_report_error(ring.get(), 7);  // a later report overwrites
  EXPECT_EQ(mac_capture_ring_take_error(ring.get()), 7);
}

TEST(CaptureRing, StartEmptiesTheRingAndClearsDropsAndErrors) {
  auto ring = started_ring(2, 4);
  const auto c = chunk(4, 1.0f);
  // With two slots, the third write is refused and gives the single drop asserted below.
  for (int i = 0; i < 3; ++i) mac_capture_ring_write(ring.get(), c.data(), 4, i);
  mac_capture_ring_report_error(ring.get(), -1);
  ASSERT_EQ(mac_capture_ring_dropped_chunks(ring.get()), 1u);

  // Two chunks are still unread here. Stopping alone would leave them to be drained; it is the new
  // start that discards them.
  mac_capture_ring_stop(ring.get());
  mac_capture_ring_start(ring.get());
  EXPECT_EQ(mac_capture_ring_dropped_chunks(ring.get()), 0u);
  EXPECT_EQ(mac_capture_ring_take_error(ring.get()), 0);
  EXPECT_FALSE(read(ring.get(), 4).ok) << "queued chunks are gone";
}

TEST(CaptureRing, NullRingIsHarmless) {
  mac_capture_ring_start(nullptr);
  mac_capture_ring_stop(nullptr);
  mac_capture_ring_report_error(nullptr, -1);
  mac_capture_ring_destroy(nullptr);
  EXPECT_FALSE(mac_capture_ring_is_running(nullptr));
  EXPECT_EQ(mac_capture_ring_dropped_chunks(nullptr), 0u);
  EXPECT_EQ(mac_capture_ring_take_error(nullptr), 0);
  float dst[2];
  // Left uninitialised because nothing reads them: the call only needs valid addresses, so that
  // the null ring is the one reason to refuse.
  uint32_t frames;
  uint64_t t;
  EXPECT_FALSE(mac_capture_ring_read(nullptr, dst, 1, &frames, &t));
}

}  // namespace
