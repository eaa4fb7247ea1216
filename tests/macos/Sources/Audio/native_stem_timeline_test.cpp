// The timeline of separated stems: trimming to lead + largest chunk, the latest window and
// chunk slices sharing one storage.
#include "Audio/LiveNativeStemTimeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace marlo {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;

constexpr std::uint32_t kRate = 44100;
constexpr std::uint32_t kChannels = 2;

// Sample of stem s, frame position p, channel c: p + 1000 s + c / 2, so every value names where
// it came from.
float valueAt(std::uint32_t stem, std::uint64_t position, std::uint32_t channel) {
  // Values are unique only while positions stay below 1000, since frame 1000 of stem 0 would equal
  // frame 0 of stem 1. The highest position used here is 419.
  return static_cast<float>(position) + 1000.0f * static_cast<float>(stem) + 0.5f * static_cast<float>(channel);
}

// Builds an uncut chunk: its storage is exactly as long as the chunk and its offset is 0. Each
// stem has its own plane of interleaved channels, so with 64 frames, stem 1, frame 3, channel 1 is
// at (64 + 3) x 2 + 1 = 135. Zero frames give empty storage, which the refusal test uses.
LiveNativeStemChunk chunkAt(std::uint64_t start, std::uint32_t frames, std::uint64_t generation = 1) {
  auto samples = std::make_shared<std::vector<float>>(std::size_t{frames} * kLiveNativeStemCount * kChannels);
  for (std::uint32_t s = 0; s < kLiveNativeStemCount; ++s)
    for (std::uint32_t i = 0; i < frames; ++i)
      for (std::uint32_t c = 0; c < kChannels; ++c)
        (*samples)[(std::size_t{s} * frames + i) * kChannels + c] = valueAt(s, start + i, c);
  return LiveNativeStemChunk{generation, start, frames, kRate, kChannels, std::move(samples), frames, 0};
}

// Generation, rate and channels have to be set first, because accept refuses a chunk that differs
// in any of them. The next expected frame starts at 0.
LiveNativeStemTimeline emptyTimeline() {
  LiveNativeStemTimeline t;
  t.generation = 1;
  t.sampleRate = kRate;
  t.channels = kChannels;
  return t;
}

// (startFrame, frameCount, frameOffset) of each chunk.
auto shapes(const std::vector<LiveNativeStemChunk>& chunks) {
  std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> out;
  for (const auto& c : chunks) out.emplace_back(c.startFrame, c.frameCount, c.frameOffset);
  return out;
}

TEST(NativeStemTimeline, KeepsTheLeadPlusTheLargestChunkAndGivesTheNewestWindow) {
  LiveNativeStemTimeline t = emptyTimeline();
  // After the third chunk 192 frames are held against a limit of 164, so 28 go from the front. The
  // cut chunk starts at frame 28 with offset 28 into storage that is not copied.
  for (std::uint64_t start : {0u, 64u, 128u}) ASSERT_TRUE(t.accept(chunkAt(start, 64), 100));

  // 100 + 64 retained: the oldest chunk is cut at its front to its last 36 frames.
  EXPECT_EQ(t.retainedFrames, 164u);
  EXPECT_EQ(t.nextFrame, 192u);
  EXPECT_EQ(t.largestChunkFrames, 64u);
  EXPECT_THAT(shapes(t.chunks), ElementsAre(FieldsAre(28, 36, 28), FieldsAre(64, 64, 0), FieldsAre(128, 64, 0)));

  // The window of 100 is the last 36 frames of the second-newest chunk, then the newest one.
  const auto window = t.latestWindow(100);
  ASSERT_TRUE(window);
  // The window starts at 192 - 100 = 92, which is 28 frames into the chunk that begins at 64.
  EXPECT_THAT(shapes(*window), ElementsAre(FieldsAre(92, 36, 28), FieldsAre(128, 64, 0)));
  EXPECT_EQ((*window)[0].samples, t.chunks[1].samples) << "slices share the storage";
  // Reading by absolute position shows that startFrame and frameOffset moved together; if only one
  // had, the values would be shifted.
  for (const auto& slice : *window)
    for (std::uint32_t i = 0; i < slice.frameCount; ++i)
      for (std::uint32_t s = 0; s < kLiveNativeStemCount; ++s)
        ASSERT_EQ(slice.sample(s, i, 1), valueAt(s, slice.startFrame + i, 1)) << "stem " << s << " frame " << i;

  EXPECT_TRUE(t.latestWindow(164));
  EXPECT_FALSE(t.latestWindow(165)) << "more than is retained";
  EXPECT_FALSE(t.latestWindow(0));
}

TEST(NativeStemTimeline, ALargerChunkWidensTheCapacityAndTrimsByWholeChunksFirst) {
  LiveNativeStemTimeline t = emptyTimeline();
  // Ten chunks of 32 end at frame 320, of which the last 82 stay: 18 frames from 238, then two
  // whole chunks at 256 and 288.
  for (std::uint64_t start = 0; start < 320; start += 32) ASSERT_TRUE(t.accept(chunkAt(start, 32), 50));
  EXPECT_EQ(t.retainedFrames, 82u);  // 50 + 32
  // The new chunk raises the limit to 150 before trimming. Of 82 + 100 = 182 frames, 32 must go:
  // the 18-frame remainder as a whole, then 14 from the next chunk, so the timeline starts at 270.
  ASSERT_TRUE(t.accept(chunkAt(320, 100), 50));
  EXPECT_EQ(t.retainedFrames, 150u);  // 50 + 100
  EXPECT_EQ(t.chunks.back().startFrame + t.chunks.back().frameCount, t.nextFrame);
  // retainedFrames is a stored count, so it is checked against the chunks themselves.
  EXPECT_EQ(std::accumulate(t.chunks.begin(), t.chunks.end(), std::uint64_t{0},
                            [](std::uint64_t n, const LiveNativeStemChunk& c) { return n + c.frameCount; }),
            150u);

  // A lead of 0 counts as 1.
  LiveNativeStemTimeline z = emptyTimeline();
  ASSERT_TRUE(z.accept(chunkAt(0, 8), 0));
  ASSERT_TRUE(z.accept(chunkAt(8, 8), 0));
  EXPECT_EQ(z.retainedFrames, 9u);
  EXPECT_THAT(shapes(z.chunks), ElementsAre(FieldsAre(7, 1, 7), FieldsAre(8, 8, 0)));
}

// The timeline expects frame 64 next. The last four cases do start there, so each is refused for
// its one differing property and not for its position.
TEST(NativeStemTimeline, RefusesWhatDoesNotContinueItAndChangesNothing) {
  struct Case {
    const char* name;
    LiveNativeStemChunk chunk;
  };
  auto withRate = [](LiveNativeStemChunk c, std::uint32_t rate) { c.sampleRate = rate; return c; };
  auto withChannels = [](LiveNativeStemChunk c, std::uint32_t ch) { c.channels = ch; return c; };
  const Case cases[] = {
      {"gap", chunkAt(70, 16)},
      {"overlap", chunkAt(60, 16)},
      {"restart at 0", chunkAt(0, 16)},
      {"no frames", chunkAt(64, 0)},
      {"other generation", chunkAt(64, 16, 2)},
      {"other rate", withRate(chunkAt(64, 16), 48000)},
      {"other channels", withChannels(chunkAt(64, 16), 1)},
  };
  for (const Case& c : cases) {
    LiveNativeStemTimeline t = emptyTimeline();
    ASSERT_TRUE(t.accept(chunkAt(0, 64), 100));
    EXPECT_FALSE(t.accept(c.chunk, 100)) << c.name;
    EXPECT_EQ(t.nextFrame, 64u) << c.name;
    EXPECT_EQ(t.retainedFrames, 64u) << c.name;
    EXPECT_EQ(t.chunks.size(), 1u) << c.name;
  }
}

TEST(NativeStemChunk, SliceBounds) {
  // Only the bookkeeping is tested: no sample is read, so the fields can describe a longer storage
  // than the one allocated.
  LiveNativeStemChunk base = chunkAt(100, 10);
  base.frameOffset = 5;  // a chunk already cut: offsets add up
  base.storageFrameCount = 15;
  struct Case {
    std::uint64_t drop, keep;
    bool some;
  };
  // A slice exists when keep is at least 1 and drop + keep is at most 10. Dropping 11 matters
  // because the unsigned difference 10 - 11 would wrap to a huge number of remaining frames.
  const Case cases[] = {
      {0, 10, true}, {0, 1, true},   {9, 1, true},   {3, 7, true},  {10, 0, false},
      {0, 0, false}, {3, 8, false},  {10, 1, false}, {11, 1, false}, {0, 11, false},
  };
  for (const Case& c : cases) {
    const auto s = base.slice(c.drop, c.keep);
    ASSERT_EQ(s.has_value(), c.some) << "drop " << c.drop << " keep " << c.keep;
    if (!s) continue;
    EXPECT_EQ(s->startFrame, 100 + c.drop);
    EXPECT_EQ(s->frameCount, c.keep);
    EXPECT_EQ(s->frameOffset, 5 + c.drop);
    // The storage length stays the same in a slice because it is the distance between stem planes;
    // shortening it would make every stem after the first read from the wrong place.
    EXPECT_EQ(s->storageFrameCount, 15u);
    EXPECT_EQ(s->samples, base.samples);
  }
}

TEST(NativeStemChunk, IndexRunsOverStemPlanesOfTheWholeStorage) {
  LiveNativeStemChunk c;
  c.channels = 2;
  c.storageFrameCount = 100;
  c.frameOffset = 30;
  // (s x storage + offset + i) x channels + c
  EXPECT_EQ(c.sampleIndex(0, 0, 0), 60u);
  EXPECT_EQ(c.sampleIndex(2, 5, 1), (2u * 100 + 30 + 5) * 2 + 1);
  // The last sample of the storage: (400 + 99) x 2 + 1 = 999, out of 5 x 100 x 2 = 1000.
  EXPECT_EQ(c.sampleIndex(4, 69, 1), (4u * 100 + 30 + 69) * 2 + 1);
}

}  // namespace
}  // namespace marlo
