// SeparatorCore driven with fake backends: identity through every chunk mode, memory state
// across a failed run, the pending chunk, output formats, capacity, flush and its retry, and
// clones.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fake_backends.h"
#include "sonarvelle/SonarvelleSeparator.h"
#include "stream.h"

namespace {

using namespace svtest;
using sv::kProcessError;

const ModelSpec kBlock{};                         // N 1024, F 9, B 256: STFT hop 128
const ModelSpec kFrame{2, 1, 128, 1, 257, 44100}; // N = B/2

constexpr unsigned kChunkModes[] = {0, kOptionChunk2X, kOptionChunk4X, kOptionChunk8X,
                                    kOptionChunk16X, kOptionChunk32X, kOptionChunk64X};

TEST(SeparatorCore, IdentityModelGivesTheInputBackInEveryChunkMode) {
  ModelSpec complexNormalized = kBlock;
  complexNormalized.complexdim = complexNormalized.normalized = true;
  for (const ModelSpec& geometry : {kBlock, complexNormalized, kFrame}) {
    for (unsigned mode : kChunkModes) {
      SCOPED_TRACE(testing::Message() << "F=" << geometry.frames << " mode=0x" << std::hex << mode);
      auto b = makeCore(geometry, {1.0f}, mode);
      ASSERT_TRUE(b.core) << b.error;
      const unsigned n = geometry.chunk, o = geometry.frames == 1 ? 0 : b.core->overlap();
      Signal in = randomSignal(2, 3 * n + 333, mode + geometry.frames);
      Collected out = stream(*b.core, in, needed);
      ASSERT_FALSE(out.failed);
      // Block models release N - O with the first chunk; frame models nothing for three chunks.
      if (geometry.frames == 1) {
        EXPECT_EQ(out.perCall[0] + out.perCall[1] + out.perCall[2], 0u);
        EXPECT_EQ(out.perCall[3], n);
      } else {
        EXPECT_EQ(out.perCall[0], n - o);
      }
      for (unsigned c = 0; c < 2; ++c) {
        ASSERT_EQ(out.stem[0][c].size(), in.frames());
        EXPECT_LT(maxError(out.stem[0][c], in.ch[c]), 1e-5f);
      }
    }
  }
}

TEST(SeparatorCore, TwoChunksInOneCallAreContiguous) {
  auto b = makeCore(kBlock, {1.0f}, kOptionChunk4X);
  const unsigned hop = b.core->hop();
  Signal in = randomSignal(2, 1024 + hop, 9);
  void* inputs[2] = {in.ch[0].data(), in.ch[1].data()};
  void** outputs = nullptr;
  ASSERT_EQ(b.core->process(inputs, 1024 + hop, &outputs), 2 * hop);
  for (unsigned c = 0; c < 2; ++c) {
    const float* p = static_cast<const float*>(outputs[c]);
    EXPECT_LT(maxError(std::vector<float>(p, p + 2 * hop), in.ch[c]), 1e-5f);
  }
}

TEST(SeparatorCore, SilentChunkReleasesOnlyThePreviousTail) {
  auto b = makeCore(kBlock, {1.0f}, 0);
  b.backend->garbage = 0.5f;  // whatever the backend says, a silent chunk's stems are zero
  const unsigned n = 1024, o = b.core->overlap(), hop = n - o;
  Signal in = randomSignal(2, n + 2 * hop, 4);
  for (unsigned c = 0; c < 2; ++c) std::fill(in.ch[c].begin() + n, in.ch[c].end(), 0.0f);
  Collected out = stream(*b.core, in, needed, false);
  ASSERT_EQ(out.perCall.size(), 3u);
  // Chunk 3 holds only zeros (its carried overlap came from chunk 2's zero input).
  const auto& last = out.stem[0][0];
  const std::size_t start = last.size() - hop;
  float tail = 0;  // chunk 2's tail, fading out
  for (std::size_t i = start; i < start + o; ++i) tail = std::max(tail, std::fabs(last[i]));
  EXPECT_GT(tail, 0.0f);
  for (std::size_t i = start + o; i < last.size(); ++i) ASSERT_EQ(last[i], 0.0f) << i;
}

TEST(SeparatorCore, MemoryStateSurvivesAFailedRun) {
  ModelSpec geometry = kBlock;
  geometry.memoryStateSize = 16;
  auto b = makeCore(geometry, {1.0f}, kOptionChunk2X);
  Signal in = randomSignal(2, 1024 + 6 * 512, 2);
  std::size_t p = 0;
  unsigned calls = 0;
  while (p < in.frames()) {
    if (++calls == 4) b.backend->failures = 1;
    const unsigned n = needed(b.core->framesNeeded());
    void* inputs[2] = {in.ch[0].data() + p, in.ch[1].data() + p};
    void** outputs;
    b.core->process(inputs, n, &outputs);
    p += n;
  }
  // Run 4 failed reading state 3; its retry reads the same good state, then the counter goes on.
  EXPECT_EQ(b.backend->memorySeen, (std::vector<std::uint32_t>{0, 1, 2, 3, 3, 4, 5, 6}));
}

// Frame models too: their forward transform keeps a history, which a retry must not move twice.
TEST(SeparatorCore, FailedRunIsRetriedFirstAndNothingIsLost) {
  for (const ModelSpec& geometry : {kBlock, kFrame})
  for (bool flushRightAfter : {false, true}) {
    SCOPED_TRACE(testing::Message() << "F=" << geometry.frames << ", "
                                    << (flushRightAfter ? "flush meets the pending chunk" : "next call retries"));
    auto b = makeCore(geometry, {1.0f}, kOptionChunk4X);
    Signal in = randomSignal(2, 1024 + 10 * 256, 6);
    Collected out(1, 2);
    std::size_t p = 0;
    unsigned calls = 0, failures = 0;
    while (p < in.frames()) {
      const bool last = p + b.core->framesNeeded() >= in.frames();
      if (++calls == 5 || (flushRightAfter && last)) b.backend->failures = 1;
      const unsigned n = static_cast<unsigned>(std::min<std::size_t>(needed(b.core->framesNeeded()), in.frames() - p));
      void* inputs[2] = {in.ch[0].data() + p, in.ch[1].data() + p};
      void** outputs;
      const unsigned got = b.core->process(inputs, n, &outputs);
      if (got == kProcessError) ++failures;
      else out.take(outputs, got);
      p += n;
    }
    void** outputs;
    const unsigned flushed = b.core->process(nullptr, 0, &outputs);
    ASSERT_NE(flushed, kProcessError);
    out.take(outputs, flushed);
    EXPECT_EQ(failures, flushRightAfter ? 2u : 1u);
    for (unsigned c = 0; c < 2; ++c) {
      ASSERT_EQ(out.stem[0][c].size(), in.frames());
      EXPECT_LT(maxError(out.stem[0][c], in.ch[c]), 1e-5f);
    }
  }
}

TEST(SeparatorCore, Int16OutputClampsTruncatesAndMapsNaNToZero) {
  struct Case {
    float gain, garbage, input;
    std::int16_t want;
  };
  const Case cases[] = {{1.5f, 0, 1.0f, 32767}, {1.0f, 0, -0.99999f, -32766}, {1.0f, 0, -3.0f, -32767},
                        {1.0f, NAN, 0.5f, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "gain " << k.gain << " input " << k.input);
    auto b = makeCore(kBlock, {k.gain}, kOptionInt16Output);
    b.backend->garbage = k.garbage;
    std::vector<float> x(1024, k.input);
    void* inputs[2] = {x.data(), x.data()};
    void** outputs;
    ASSERT_EQ(b.core->process(inputs, 1024, &outputs), 1024u - 64);
    const auto* l = static_cast<const std::int16_t*>(outputs[0]);
    for (unsigned i = 0; i < 960; i += 97) EXPECT_EQ(l[i], k.want) << i;
  }
}

TEST(SeparatorCore, OutputLayoutsPlanarAndInterleaved) {
  // Two stems (0.5 and 0.25 of the mixture), constant input L = 0.8, R = -0.4.
  ModelSpec two = kBlock;
  two.stems = 2;
  const float want[2][2] = {{0.4f, -0.2f}, {0.2f, -0.1f}};
  std::vector<float> l(1024, 0.8f), r(1024, -0.4f);
  for (unsigned options : {0u, unsigned(kOptionInt16Output), unsigned(kOptionInterleavedOutput),
                           unsigned(kOptionInterleavedOutput | kOptionInt16Output)}) {
    SCOPED_TRACE(testing::Message() << "options 0x" << std::hex << options);
    auto b = makeCore(two, {0.5f, 0.25f}, options);
    void* inputs[2] = {l.data(), r.data()};
    void** outputs;
    ASSERT_EQ(b.core->process(inputs, 1024, &outputs), 960u);
    const bool int16 = options & kOptionInt16Output, interleaved = options & kOptionInterleavedOutput;
    for (unsigned s = 0; s < 2; ++s)
      for (unsigned c = 0; c < 2; ++c) {
        // Planar: entry s * C + c (stem 0 L, stem 0 R, stem 1 L, stem 1 R); interleaved: entry s.
        void* entry = interleaved ? outputs[s] : outputs[s * 2 + c];
        const std::size_t at = interleaved ? 2 * 500 + c : 500;
        if (int16) EXPECT_EQ(static_cast<const std::int16_t*>(entry)[at], std::int16_t(want[s][c] * 32767.0f));
        else EXPECT_NEAR(static_cast<const float*>(entry)[at], want[s][c], 1e-5f);
      }
  }
}

TEST(SeparatorCore, InputFormatsAgreeBitForBit) {
  // int16 planar / interleaved and float interleaved against float planar of the same values.
  const unsigned frames = 3000;
  std::vector<std::int16_t> pcm(2 * frames), pcmPlanar(2 * frames);
  std::vector<float> planar(2 * frames), interleaved(2 * frames);
  std::mt19937 rng(8);
  for (unsigned i = 0; i < frames; ++i)
    for (unsigned c = 0; c < 2; ++c) {
      const auto v = std::int16_t(int(rng() % 60000) - 30000);
      pcm[2 * i + c] = pcmPlanar[c * frames + i] = v;
      planar[c * frames + i] = interleaved[2 * i + c] = float(v) * (1.0f / 32767.0f);
    }
  auto run = [&](unsigned options, void* first, void* second, unsigned rate) {
    auto b = makeCore(kBlock, {1.0f}, options, rate);
    void* inputs[2] = {first, second};
    void** outputs;
    const unsigned got = b.core->process(inputs, frames, &outputs);
    EXPECT_NE(got, kProcessError);
    std::vector<float> out(static_cast<const float*>(outputs[0]), static_cast<const float*>(outputs[0]) + got);
    out.insert(out.end(), static_cast<const float*>(outputs[1]), static_cast<const float*>(outputs[1]) + got);
    return out;
  };
  for (unsigned rate : {0u, 48000u}) {
    SCOPED_TRACE(testing::Message() << "input rate " << rate);
    auto reference = run(0, planar.data(), planar.data() + frames, rate);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(run(kOptionInt16Input, pcmPlanar.data(), pcmPlanar.data() + frames, rate), reference);
    // The interleaved resampler interpolates as t*cur + (1-t)*prev, the planar one as
    // prev + t*(cur-prev): equal without resampling only.
    auto interleavedFloat = run(kOptionInterleavedInput, interleaved.data(), nullptr, rate);
    EXPECT_EQ(run(kOptionInt16Input | kOptionInterleavedInput, pcm.data(), nullptr, rate), interleavedFloat);
    if (rate == 0) EXPECT_EQ(interleavedFloat, reference);
    else EXPECT_LT(maxError(interleavedFloat, reference), 1e-5f);
  }
}

TEST(SeparatorCore, PlanarNullSecondPointerRepeatsTheFirst) {
  auto b = makeCore(kBlock, {1.0f}, 0);
  std::vector<float> x = randomSignal(1, 1024, 3).ch[0];
  void* inputs[2] = {x.data(), nullptr};
  void** outputs;
  ASSERT_EQ(b.core->process(inputs, 1024, &outputs), 960u);
  EXPECT_EQ(inputs[1], x.data());
  EXPECT_EQ(0, std::memcmp(outputs[0], outputs[1], 960 * sizeof(float)));
  inputs[0] = nullptr;
  EXPECT_EQ(b.core->process(inputs, 10, &outputs), kProcessError);
}

TEST(SeparatorCore, CapacityGrowsForWhatTheCallCanComplete) {
  auto b = makeCore(kBlock, {1.0f}, 0);
  EXPECT_EQ(b.core->capacity(), 1024u);
  Signal in = randomSignal(2, 3 * 1024 + 1023 + 1024, 12);
  void** outputs;
  auto call = [&](std::size_t from, unsigned n) {
    void* inputs[2] = {in.ch[0].data() + from, in.ch[1].data() + from};
    return b.core->process(inputs, n, &outputs);
  };
  EXPECT_EQ(call(0, 3 * 1024), 3 * 960u);
  EXPECT_EQ(b.core->capacity(), 3 * 1024u);
  for (unsigned i = 0; i < 2; ++i) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(outputs[i]) % 128, 0u);
  EXPECT_EQ(call(3 * 1024, 1023), 960u);  // a later smaller call keeps the room
  EXPECT_EQ(b.core->capacity(), 3 * 1024u);
  // One frame short of a chunk, then a call of exactly N frames: it completes two chunks (1920
  // frames), more than the rounded rule's N frames of room.
  auto small = makeCore(kBlock, {1.0f}, 0);
  std::swap(b, small);
  EXPECT_EQ(call(0, 1023), 0u);
  EXPECT_EQ(call(1023, 1024), 2 * 960u);
  EXPECT_GE(b.core->capacity(), 2 * 960u);
  for (unsigned c = 0; c < 2; ++c) {
    const float* p = static_cast<const float*>(outputs[c]);
    EXPECT_LT(maxError(std::vector<float>(p, p + 1920), in.ch[c]), 1e-5f) << "channel " << c;
  }
}

TEST(SeparatorCore, FlushReleasesWhatIsHeldBack) {
  struct Case {
    ModelSpec geometry;
    unsigned fed, beforeFlush, flushed;
  };
  const Case cases[] = {
      {kBlock, 0, 0, 0},
      {kFrame, 0, 0, 0},
      {kBlock, 1024 + 960 + 100, 2 * 960, 64 + 100},  // the overlap plus the partial chunk
      {kFrame, 5 * 128 + 50, 2 * 128, 3 * 128 + 50},  // three chunks of latency plus the partial
      {kFrame, 2 * 128 + 50, 0, 2 * 128 + 50},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "F=" << k.geometry.frames << " fed " << k.fed);
    auto b = makeCore(k.geometry, {1.0f}, 0);
    Signal in = randomSignal(2, std::max(k.fed, 1u), 1);
    void* inputs[2] = {in.ch[0].data(), in.ch[1].data()};
    void** outputs;
    EXPECT_EQ(b.core->process(inputs, k.fed, &outputs), k.beforeFlush);
    const unsigned flushed = b.core->process(nullptr, 0, &outputs);
    EXPECT_EQ(flushed, k.flushed);
    const unsigned start = k.fed - k.flushed;
    for (unsigned c = 0; c < 2 && k.fed; ++c) {
      const float* p = static_cast<const float*>(outputs[c]);
      std::vector<float> tail(in.ch[c].begin() + start, in.ch[c].end());
      EXPECT_LT(maxError(std::vector<float>(p, p + flushed), tail), 1e-5f);
    }
  }
}

// A flush stops at its first failed run with that chunk pending; the next flush retries that
// run, goes on where the first stopped (a frame model's remaining drain passes, not four new
// ones) and returns everything the flush released, as one flush without the failure would.
TEST(SeparatorCore, FailedFlushIsResumedByTheNextFlush) {
  struct Case {
    const char* name;
    ModelSpec geometry;
    unsigned fed;
    bool pendingChunk;  // the last process call failed, leaving its chunk for the flush
    int failRun;        // run of the first flush that fails (1-based)
  };
  const Case cases[] = {
      {"block: final chunk", kBlock, 1024 + 960 + 100, false, 1},
      {"block: pending chunk", kBlock, 1024 + 960, true, 1},
      {"block: final after pending", kBlock, 1024 + 960, true, 2},
      {"frame: first drain pass", kFrame, 5 * 128 + 50, false, 1},
      {"frame: second drain pass", kFrame, 5 * 128 + 50, false, 2},
      {"frame: last drain pass", kFrame, 5 * 128 + 50, false, 4},
      {"frame: final run", kFrame, 5 * 128 + 50, false, 5},
      {"frame: pending chunk", kFrame, 5 * 128, true, 3},
  };
  struct Flushed {
    unsigned frames = 0;
    int runs = 0;  // backend runs of all the flush calls
    std::vector<float> samples;
  };
  // Flushes until a flush succeeds; failRun 0 gives the flush without a failure.
  auto flushAfter = [](const Case& k, int failRun) {
    auto b = makeCore(k.geometry, {1.0f}, 0);
    Signal in = randomSignal(2, k.fed + k.geometry.chunk, 3);
    void* inputs[2] = {in.ch[0].data(), in.ch[1].data()};
    void** outputs;
    EXPECT_NE(b.core->process(inputs, k.fed, &outputs), kProcessError);
    if (k.pendingChunk) {
      b.backend->failures = 1;
      const unsigned need = b.core->framesNeeded();
      inputs[0] = in.ch[0].data() + k.fed;
      inputs[1] = in.ch[1].data() + k.fed;
      EXPECT_EQ(b.core->process(inputs, need, &outputs), kProcessError);
      EXPECT_EQ(b.core->framesNeeded(), 0u);
    }
    const int before = b.backend->runs;
    Flushed f;
    if (failRun > 0) {
      b.backend->failRun = before + failRun;
      EXPECT_EQ(b.core->process(nullptr, 0, &outputs), kProcessError);
      EXPECT_EQ(b.backend->runs - before, failRun) << "the flush stops at the failed run";
    }
    f.frames = b.core->process(nullptr, 0, &outputs);
    f.runs = b.backend->runs - before;
    for (unsigned c = 0; c < 2 && f.frames != kProcessError; ++c) {
      const float* p = static_cast<const float*>(outputs[c]);
      f.samples.insert(f.samples.end(), p, p + f.frames);
    }
    return f;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Flushed want = flushAfter(k, 0);
    ASSERT_GT(want.frames, 0u);
    const Flushed got = flushAfter(k, k.failRun);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(got.runs, want.runs + 1) << "only the failed run is repeated";
    EXPECT_EQ(got.samples, want.samples);
  }
}

TEST(SeparatorCore, FramesNeededSaturatesAtTheLargestCount) {
  ModelSpec slow = kBlock;
  slow.samplerate = 8;
  auto b = makeCore(slow, {1.0f}, 0, 16);
  EXPECT_EQ(b.core->framesNeeded(), 2048u);
  b.core->prepareForNewContent(4'000'000'000u, 0);  // 1024 x 5e8 frames
  EXPECT_EQ(b.core->framesNeeded(), 0xFFFFFFFFu);
}

TEST(SeparatorCore, CpuEngineLeavesTheLastStemToTheMixture) {
  ModelSpec four = kBlock;
  four.stems = 4;
  Signal in;
  in.ch.assign(2, std::vector<float>(1024 + 4 * 960));
  for (std::size_t i = 0; i < in.frames(); ++i) {  // low frequencies: nothing at Nyquist to lose
    in.ch[0][i] = 0.5f * std::sin(0.01f * float(i));
    in.ch[1][i] = 0.3f * std::cos(0.023f * float(i));
  }
  for (unsigned options : {0u, unsigned(kOptionResidual)}) {
    SCOPED_TRACE(options ? "with residual" : "without residual");
    auto b = makeCore(four, {0.5f, 0.25f, 0.125f}, options, 0, /*cpu=*/true);
    ASSERT_TRUE(b.core) << b.error;
    Collected out = stream(*b.core, in, needed);
    // Without the Nyquist bin the engine's stems lose that component (the edge reflection puts
    // a little there); the mixture stem takes it up, so the four stems add up exactly.
    const float gains[4] = {0.5f, 0.25f, 0.125f, 0.125f};
    for (unsigned s = 0; s < 4; ++s)
      for (unsigned c = 0; c < 2; ++c) EXPECT_LT(maxError(out.stem[s][c], in.ch[c], gains[s]), 2e-3f) << s;
    for (unsigned c = 0; c < 2; ++c) {
      std::vector<float> sum(in.frames());
      for (std::size_t i = 0; i < sum.size(); ++i)
        sum[i] = out.stem[0][c][i] + out.stem[1][c][i] + out.stem[2][c][i] + out.stem[3][c][i];
      EXPECT_LT(maxError(sum, in.ch[c]), 1e-5f);
    }
    if (options) {
      EXPECT_STREQ(b.core->stemName(4), "residual");
      for (unsigned c = 0; c < 2; ++c)
        for (float v : out.stem[4][c]) ASSERT_EQ(v, 0.0f);
    }
  }
}

TEST(SeparatorCore, ResidualOptionAgainstOneStemOrAll) {
  ModelSpec two = kBlock;
  two.stems = 2;
  Signal in = randomSignal(2, 1024 + 3 * 960, 21);
  struct Case {
    unsigned options;
    float residualGain;
  };
  // Stems are 0.5x and 0.25x: residual of stem 1 is 0.75x, of all 0.25x, of a missing stem 3 all.
  for (const Case k : {Case{kOptionResidual | kOptionResidualOfStem1, 0.75f}, Case{kOptionResidual, 0.25f},
                       Case{kOptionResidual | kOptionResidualOfStem3, 0.25f},
                       Case{kOptionResidual | kOptionResidualOfStem0 | kOptionResidualOfStem1, 0.5f}}) {
    auto b = makeCore(two, {0.5f, 0.25f}, k.options);
    Collected out = stream(*b.core, in, needed);
    for (unsigned c = 0; c < 2; ++c) EXPECT_LT(maxError(out.stem[2][c], in.ch[c], k.residualGain), 1e-5f);
  }
}

TEST(SeparatorCore, StemNamesAndFramesNeededAcrossPrepare) {
  ModelSpec two = kBlock;
  two.stems = 2;
  two.memoryStateSize = 4;
  auto b = makeCore(two, {0.5f, 0.25f}, 0);
  EXPECT_EQ(b.core->stems(), 2u);
  EXPECT_STREQ(b.core->stemName(1), "drums");
  EXPECT_EQ(b.core->stemName(2), nullptr);
  EXPECT_EQ(b.core->framesNeeded(), 1024u);
  Signal in = randomSignal(2, 2048, 1);
  void* inputs[2] = {in.ch[0].data(), in.ch[1].data()};
  void** outputs;
  b.core->process(inputs, 1024, &outputs);
  EXPECT_EQ(b.core->framesNeeded(), 960u);

  b.core->prepareForNewContent(0, kOptionResidual | kOptionChunk2X);
  EXPECT_EQ(b.core->stems(), 3u);
  EXPECT_STREQ(b.core->stemName(0), "vocals");
  EXPECT_STREQ(b.core->stemName(2), "residual");
  EXPECT_EQ(b.core->stemName(3), nullptr);
  EXPECT_EQ(b.core->framesNeeded(), 1024u);
  EXPECT_EQ(b.core->process(inputs, 1024, &outputs), 512u);
  EXPECT_EQ(b.core->framesNeeded(), 512u);
  // New content continues from the model's current memory state.
  EXPECT_EQ(b.backend->memorySeen, (std::vector<std::uint32_t>{0, 1}));

  b.core->prepareForNewContent(48000, 0);  // resampling: the need scaled by 48000/44100, rounded up
  EXPECT_EQ(b.core->framesNeeded(), static_cast<unsigned>(std::ceil(1024.0f * (48000.0f / 44100.0f))));
}

TEST(SeparatorCore, ResampledCallsOfFramesNeededCompleteOneChunkEach) {
  auto b = makeCore(kBlock, {1.0f}, kOptionChunk4X, 48000);
  Signal in = randomSignal(2, 40000, 5);
  Collected out = stream(*b.core, in, needed, false);
  ASSERT_FALSE(out.failed);
  ASSERT_GT(out.perCall.size(), 30u);
  for (std::size_t i = 0; i + 1 < out.perCall.size(); ++i) EXPECT_EQ(out.perCall[i], 256u) << "call " << i;
}

TEST(SeparatorCore, RandomCallSplitsGiveBitIdenticalOutput) {
  for (unsigned rate : {0u, 48000u, 32000u}) {
    for (const ModelSpec& geometry : {kBlock, kFrame}) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " F=" << geometry.frames);
      Signal in = randomSignal(2, 9000, 17);
      auto whole = makeCore(geometry, {1.0f}, kOptionChunk8X, rate);
      Collected a = stream(*whole.core, in, [](unsigned) { return 1u << 20; });
      std::mt19937 rng(rate + geometry.frames);
      auto split = makeCore(geometry, {1.0f}, kOptionChunk8X, rate);
      Collected bb = stream(*split.core, in, [&](unsigned) { return rng() % 700; });
      ASSERT_FALSE(a.failed || bb.failed);
      for (unsigned c = 0; c < 2; ++c) {
        ASSERT_EQ(a.stem[0][c].size(), bb.stem[0][c].size());
        EXPECT_EQ(0, std::memcmp(a.stem[0][c].data(), bb.stem[0][c].data(), a.stem[0][c].size() * sizeof(float)));
      }
    }
  }
}

TEST(SeparatorCore, HalfPrecisionModelsSeeTruncatedHalves) {
  ModelSpec geometry = kBlock;
  geometry.fp16 = true;
  auto b = makeCore(geometry, {1.0f}, 0);
  ASSERT_TRUE(b.core) << b.error;
  Signal in = randomSignal(2, 4000, 3);
  Collected out = stream(*b.core, in, needed);
  for (unsigned c = 0; c < 2; ++c) EXPECT_LT(maxError(out.stem[0][c], in.ch[c]), 2e-2f);
}

TEST(HalfFloat, ConversionTable) {
  struct Case {
    float in;
    std::uint16_t half;
  };
  const Case cases[] = {
      {1.0f, 0x3c00},
      {1.000732421875f, 0x3c00},           // normals are truncated, not rounded
      {-2.0f, 0xc000},
      {65504.0f, 0x7bff},
      {65535.0f, 0x7bff},                  // truncation keeps it finite
      {65536.0f, 0x7c00},                  // exponent past the range: infinity
      {-1e10f, 0xfc00},
      {std::ldexp(1.0f, -24), 0x0001},     // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},     // tie between 0 and 2^-24: to even
      {std::ldexp(3.0f, -25), 0x0002},     // tie between 2^-24 and 2^-23: to even
      {std::ldexp(1.5f, -24) * 1.0001f, 0x0002},
      {std::ldexp(1.0f, -14), 0x0400},     // smallest normal
      {std::ldexp(1023.5f, -24), 0x0400},  // subnormal rounding carries into the normal range
      {std::ldexp(1.0f, -26), 0x0000},     // exponent 101 or less: zero
      {-std::ldexp(1.0f, -30), 0x8000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {INFINITY, 0x7c00},
      {-INFINITY, 0xfc00},
  };
  for (const auto& k : cases) EXPECT_EQ(sv::floatToHalf(k.in), k.half) << k.in;
  const std::uint16_t nan = sv::floatToHalf(NAN);
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x3ff, 0);
  std::uint32_t tinyNanBits = 0x7f800001;  // payload only in the low bits: still a NaN
  float tinyNan;
  std::memcpy(&tinyNan, &tinyNanBits, 4);
  EXPECT_EQ(sv::floatToHalf(tinyNan), 0x7c01);

  EXPECT_EQ(sv::halfToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(sv::halfToFloat(0x03ff), std::ldexp(1023.0f, -24));
  EXPECT_EQ(sv::halfToFloat(0x7bff), 65504.0f);
  EXPECT_EQ(sv::halfToFloat(0xfc00), -INFINITY);
  EXPECT_TRUE(std::isnan(sv::halfToFloat(0x7e00)));
  for (unsigned h = 0; h < 0x7c00; ++h) ASSERT_EQ(sv::floatToHalf(sv::halfToFloat(std::uint16_t(h))), h);
}

TEST(SeparatorCore, ClonesShareTheModelAndStreamOnTheirOwn) {
  ModelSpec geometry = kBlock;
  geometry.stems = 2;
  geometry.memoryStateSize = 4;
  auto source = makeCore(geometry, {0.5f, 0.25f}, 0);
  const char* error = nullptr;
  auto clone = sv::SeparatorCore::clone(*source.core, 48000, kOptionResidual, &error);
  ASSERT_TRUE(clone) << error;
  EXPECT_EQ(clone->model(), source.core->model());
  EXPECT_STREQ(clone->backendName(), "Fake gain");
  EXPECT_EQ(clone->stems(), 3u);
  EXPECT_EQ(source.core->stems(), 2u);

  Signal a = randomSignal(2, 3000, 1), c = randomSignal(2, 3000, 2);
  Collected fromSource = stream(*source.core, a, needed);
  // The source goes first; the clone keeps the shared model alive.
  source.core.reset();
  auto again = sv::SeparatorCore::clone(*clone, 0, 0, &error);
  ASSERT_TRUE(again) << error;
  Collected fromClone = stream(*again, c, needed);
  for (unsigned ch = 0; ch < 2; ++ch) {
    EXPECT_LT(maxError(fromSource.stem[0][ch], a.ch[ch], 0.5f), 1e-5f);
    EXPECT_LT(maxError(fromClone.stem[1][ch], c.ch[ch], 0.25f), 1e-5f);
  }
}

TEST(SeparatorCore, RefusesGeometriesTheTransformsCannotServe) {
  struct Case {
    const char* name;
    ModelSpec geometry;
  };
  ModelSpec evenBins = kBlock, hole = kBlock, frameChunk = kFrame, seven = kBlock, fifteen = kBlock;
  evenBins.bins = 256;  // the Nyquist bin would not fit the description's tensor
  hole.frames = 2;      // hop 1024 with a window half of 256
  frameChunk.chunk = 256;
  seven.bins = 113;     // B = 112 = 16 x 7: no FFT of that size
  fifteen.bins = 241;   // B = 240 = 16 x 15 is fine
  const Case cases[] = {{"even bins", evenBins}, {"coverage hole", hole}, {"frame chunk", frameChunk}, {"factor 7", seven}};
  for (const auto& k : cases) {
    auto b = makeCore(k.geometry, {1.0f}, 0);
    EXPECT_FALSE(b.core) << k.name;
    EXPECT_STREQ(b.error, "invalid model info") << k.name;
  }
  EXPECT_TRUE(makeCore(fifteen, {1.0f}, 0).core);
  // The CPU engine works without the Nyquist bin, so even bin counts fit its tensors.
  EXPECT_TRUE(makeCore(evenBins, {1.0f}, 0, 0, true).core);
}

}  // namespace
