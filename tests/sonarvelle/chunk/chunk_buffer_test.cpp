// ChunkBuffer: frames released per chunk, the crossfade, and identity through the overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "chunk_buffer.h"

namespace {

using sv::ChunkBuffer;

// Drives a chunk buffer as the core does, with the stems equal to the input (an identity
// model). Returns what each chunk released; appends released frames of stem 0 to `out`.
struct Driver {
  ChunkBuffer buffer;
  std::vector<float> stem;
  std::vector<std::vector<float>> out;  // per channel
  unsigned channels;

  Driver(unsigned frames, unsigned chunk, unsigned overlap, unsigned c)
      : buffer(frames, chunk, overlap, 1, c), stem(std::size_t{c} * chunk), out(c), channels(c) {}

  // Feeds frames [from, from + count) of signal(c, i) and runs every chunk completed.
  std::vector<unsigned> feed(std::size_t from, std::size_t count, float (*signal)(unsigned, std::size_t)) {
    std::vector<unsigned> released;
    while (count > 0) {
      const unsigned take = static_cast<unsigned>(std::min<std::size_t>(buffer.needed, count));
      for (unsigned c = 0; c < channels; ++c)
        for (unsigned i = 0; i < take; ++i)
          buffer.channelInput(c)[buffer.chunk - buffer.needed + i] = signal(c, from + i);
      buffer.needed -= take;
      buffer.valid += take;
      from += take;
      count -= take;
      if (buffer.needed == 0) released.push_back(run());
    }
    return released;
  }

  unsigned run() {
    std::copy(buffer.input(), buffer.input() + stem.size(), stem.begin());
    const unsigned n = buffer.emit(stem.data(), 0);
    for (unsigned c = 0; c < channels; ++c)
      out[c].insert(out[c].end(), stem.begin() + std::size_t{c} * buffer.chunk,
                    stem.begin() + std::size_t{c} * buffer.chunk + n);
    buffer.advance();
    return n;
  }

  unsigned flush() {
    buffer.padFinal();
    return run();
  }
};

float ramp(unsigned c, std::size_t i) { return 0.001f * float(i % 1000) + float(c); }
float wave(unsigned c, std::size_t i) { return std::sin(0.01f * float(i) + float(c)); }

TEST(ChunkBuffer, BlockModelReleaseTable) {
  Driver d(16, 4096, 256, 2);
  EXPECT_EQ(d.feed(0, 4095, ramp), std::vector<unsigned>{});
  EXPECT_EQ(d.feed(4095, 1, ramp), std::vector<unsigned>{3840});
  EXPECT_EQ(d.feed(4096, 3840 * 2, ramp), (std::vector<unsigned>{3840, 3840}));
  EXPECT_EQ(d.feed(4096 + 3840 * 2, 1000, ramp), std::vector<unsigned>{});
  EXPECT_EQ(d.flush(), 256u + 1000u);  // the held-back overlap plus the partial chunk's real frames
  EXPECT_EQ(d.out[0].size(), 4096u + 3840 * 2 + 1000);
}

TEST(ChunkBuffer, FrameModelReleasesNothingForThreeChunks) {
  Driver d(1, 1024, 512, 1);  // the overlap is forced to 0
  EXPECT_EQ(d.buffer.overlap, 0u);
  EXPECT_EQ(d.feed(0, 5 * 1024, ramp), (std::vector<unsigned>{0, 0, 0, 1024, 1024}));
}

TEST(ChunkBuffer, IdentityStemsComeBackDelayedByNothingButTheOverlap) {
  struct Case {
    unsigned chunk, overlap;
  };
  // Normal (1/16), 2X, 4X and the 63/64 overlap where the tail is taken from crossfaded samples.
  for (const Case k : {Case{4096, 256}, Case{4096, 2048}, Case{4096, 3072}, Case{4096, 4032}, Case{640, 630}}) {
    SCOPED_TRACE(testing::Message() << "N=" << k.chunk << " O=" << k.overlap);
    Driver d(16, k.chunk, k.overlap, 2);
    const std::size_t total = k.chunk + 20 * std::size_t{k.chunk - k.overlap} + 77;
    d.feed(0, total, wave);
    d.flush();
    for (unsigned c = 0; c < 2; ++c) {
      ASSERT_EQ(d.out[c].size(), total);
      float err = 0;
      for (std::size_t i = 0; i < total; ++i) err = std::max(err, std::fabs(d.out[c][i] - wave(c, i)));
      EXPECT_LT(err, 2e-6f);
    }
  }
}

TEST(ChunkBuffer, CrossfadeStartsFromThePreviousChunksSampleAtTheHop) {
  const unsigned n = 64, o = 16;
  ChunkBuffer buffer(16, n, o, 1, 1);
  std::vector<float> first(n), second(n, 0.0f);
  for (unsigned i = 0; i < n; ++i) first[i] = float(i + 1);
  buffer.valid = n;
  EXPECT_EQ(buffer.emit(first.data(), 0), n - o);
  for (unsigned i = 0; i < n; ++i) EXPECT_EQ(first[i], float(i + 1)) << "first chunk is not faded";
  buffer.advance();
  buffer.valid = n;
  buffer.emit(second.data(), 0);
  EXPECT_EQ(second[0], first[n - o]);                       // fade-in[0] = 0, fade-out[0] = 1
  EXPECT_LT(second[o - 1], first[n - 1] * 0.05f);          // faded nearly out by the end
}

TEST(ChunkBuffer, ResetKeepsBuffersAndStartsOver) {
  Driver d(16, 512, 64, 1);
  d.feed(0, 1000, ramp);
  d.buffer.reset();
  EXPECT_EQ(d.buffer.needed, 512u);
  EXPECT_EQ(d.buffer.valid, 0u);
  EXPECT_EQ(d.buffer.counter, 0u);
  EXPECT_EQ(d.feed(0, 512, ramp), std::vector<unsigned>{448});
}

}  // namespace
