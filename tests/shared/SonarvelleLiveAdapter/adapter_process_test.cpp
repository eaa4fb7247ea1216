// Window processing: the host-rate and native output forms over the scripted separator.
//
// The scenarios use chunkNormal with no overlap, so every window of 8 model frames comes out
// in the same call as itself times the stem's gain: vocals 1/8, drums 2/8, bass 3/8, other 4/8.
#include "adapter_internal.h"
#include "adapter_ptr.h"
#include "fake_test_support.h"

#include <MarloLiveCore.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using fake_sonarvelle::ScenarioFile;

// Stem index i has gain (i + 1) / 8. The fourth stem, "other", goes to slot 4, so its 4/8 stands
// last and slot 3 must read as silence.
constexpr float kGain[5] = {0.125f, 0.25f, 0.375f, 0.0f, 0.5f};  // by slot; slot 3 absent

// Creates an adapter in chunkNormal, which the scenarios here depend on. It uses EXPECT because
// gtest's ASSERT macros need a function that returns void; after a failure the caller gets a null
// pointer.
AdapterPtr make(const ScenarioFile& scenario, uint32_t rate = 44100, uint32_t type = 0) {
  char error[256] = {};
  AdapterPtr a(
      sonarvelle_live_create(scenario.path(), rate, "chunkNormal", type, error, sizeof error));
  EXPECT_NE(a, nullptr) << error;
  return a;
}

// Interleaved stereo frames first, first + 1, ...: left 0.01 x (n + 1), right the negative.
std::vector<float> ramp(uint32_t frames, uint32_t first = 0) {
  std::vector<float> v(std::size_t{frames} * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    // Frame values start at 0.01 instead of 0, so a dropped first frame cannot pass for silence,
    // and the opposite sign on the right exposes swapped channels.
    v[i * 2] = 0.01f * static_cast<float>(first + i + 1);
    v[i * 2 + 1] = -v[i * 2];
  }
  return v;
}

// Everything one process call reports, kept together so that results can be stored in a table and
// checked later.
struct Call {
  int result;
  std::string error;
  double ms;
};

Call host(SonarvelleLiveAdapter* a, const float* in, uint32_t frames, float* out, uint32_t cap) {
  char error[128] = {};
  // No call reports a negative time, so -7.0 after the call means that the adapter did not write
  // the duration.
  double ms = -7.0;
  const int r = sonarvelle_live_process(a, in, frames, out, cap, &ms, error, sizeof error);
  return {r, error, ms};
}

Call native(SonarvelleLiveAdapter* a, const float* in, uint32_t frames, float* out, uint32_t cap) {
  char error[128] = {};
  double ms = -7.0;
  const int r = sonarvelle_live_process_native(a, in, frames, out, cap, &ms, error, sizeof error);
  return {r, error, ms};
}

class AdapterProcess : public ::testing::Test {
 protected:
  fake_sonarvelle::VirtualTime time_;
  // Each separator call costs 0.25 ms of virtual time, which makes the reported duration an exact
  // number.
  const ScenarioFile four_{
      {"stems=vocals,drums,bass,other", "chunk=8", "overlap=0", "cost_ms=0.25"}};
};

// A host frame is ten floats: the five slots of the left channel, then the five of the right.
// Right drums of frame 2, for example, are at 2 x 10 + 5 + 1 = 26.
TEST_F(AdapterProcess, EqualRatesReorderIntoTenFloatFrames) {
  AdapterPtr a = make(four_);
  ASSERT_EQ(sonarvelle_live_frames_needed(a.get()), 8u);
  for (uint32_t window = 0; window < 3; ++window) {
    const std::vector<float> in = ramp(8, window * 8);
    // Filled with -1 so that the absent slot 3 passes only if the adapter writes zeros to it.
    std::vector<float> out(8 * 10, -1.0f);
    const Call c = host(a.get(), in.data(), 8, out.data(), 8);
    ASSERT_EQ(c.result, 8) << c.error;
    EXPECT_EQ(c.ms, 0.25);
    for (uint32_t f = 0; f < 8; ++f)
      for (uint32_t ch = 0; ch < 2; ++ch)
        for (uint32_t k = 0; k < 5; ++k)
          EXPECT_EQ(out[f * 10 + ch * 5 + k], in[f * 2 + ch] * kGain[k])
              << f << ' ' << ch << ' ' << k;
  }
}

// The native form writes one interleaved stereo plane per slot. Planes are packed by the frames
// produced, not by the capacity: with 8 frames, slot k starts at k x 16, although the buffer has
// room for 20 frames.
TEST_F(AdapterProcess, NativeFormWritesPackedSlotPlanes) {
  AdapterPtr a = make(four_);
  const std::vector<float> in = ramp(8);
  std::vector<float> out(5 * 20 * 2, -1.0f);  // room for 20 frames; packed for the 8 produced
  const Call c = native(a.get(), in.data(), 8, out.data(), 20);
  ASSERT_EQ(c.result, 8) << c.error;
  for (uint32_t k = 0; k < 5; ++k)
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(out[k * 16 + i], in[i] * kGain[k]) << k << ' ' << i;
  EXPECT_EQ(out[5 * 16], -1.0f);  // nothing past the five packed planes
}

TEST_F(AdapterProcess, KaraokeFillsVocalsAndTheResidualInstrumental) {
  const ScenarioFile vocals({"stems=vocals", "chunk=8", "overlap=0"});
  AdapterPtr a = make(vocals, 44100, 1);
  const std::vector<float> in = ramp(8);
  std::vector<float> out(8 * 10);
  ASSERT_EQ(host(a.get(), in.data(), 8, out.data(), 8).result, 8);
  for (uint32_t f = 0; f < 8; ++f) {
    for (uint32_t ch = 0; ch < 2; ++ch) {
      const float x = in[f * 2 + ch];
      const float* frame = &out[f * 10 + ch * 5];
      EXPECT_EQ(frame[0], x * 0.125f);
      // The scenario has no instrumental stem, so slot 3 is the input minus the vocals. It is
      // computed here in the same form, so the floats can be compared exactly.
      EXPECT_EQ(frame[3], x - x * 0.125f);
      EXPECT_EQ(frame[1], 0.0f);
      EXPECT_EQ(frame[2], 0.0f);
      EXPECT_EQ(frame[4], 0.0f);
    }
  }
}

// Host 48 kHz, model 44.1 kHz. Two identical adapters see the same input: one hands back the
// model-rate frames (native), the other the host-rate interpolation, which must be exactly the
// linear interpolation of the model-rate stream at p = n x 44100 / 48000, across window borders.
TEST_F(AdapterProcess, HostRateInterpolatesAcrossWindowBorders) {
  const ScenarioFile model({"stems=vocals,drums,bass,other", "chunk=8", "overlap=0"});
  AdapterPtr model_rate = make(model, 48000);
  AdapterPtr host_rate = make(model, 48000);
  std::vector<float> stream;  // model-rate vocals, interleaved
  std::vector<float> converted;
  uint32_t fed = 0;
  for (int call = 0; call < 40; ++call) {
    // The required window can change from call to call when the rates differ, so it is asked for
    // before each call; any other size is refused.
    const uint32_t window = sonarvelle_live_frames_needed(model_rate.get());
    ASSERT_EQ(window, sonarvelle_live_frames_needed(host_rate.get()));
    const std::vector<float> in = ramp(window, fed);
    fed += window;
    std::vector<float> planes(5 * 64 * 2);
    const Call n = native(model_rate.get(), in.data(), window, planes.data(), 64);
    ASSERT_GE(n.result, 0) << n.error;
    // Vocals are slot 0 and so the first plane; only the produced frames are taken, and a call
    // that produces none adds nothing.
    stream.insert(stream.end(), planes.begin(), planes.begin() + n.result * 2);
    std::vector<float> out(64 * 10);
    const Call h = host(host_rate.get(), in.data(), window, out.data(), 64);
    ASSERT_GE(h.result, 0) << h.error;
    for (int f = 0; f < h.result; ++f) {
      converted.push_back(out[f * 10 + 0]);
      converted.push_back(out[f * 10 + 5]);
    }
  }
  const uint64_t source = stream.size() / 2;
  // Guards against passing on an almost empty stream, since the frame loop below would then check
  // next to nothing.
  ASSERT_GT(source, 200u);
  uint64_t expected_frames = 0;
  // An output frame can be made only once its upper source frame exists. With 8 source frames, n =
  // 7 lies at 6.43 and needs frame 7, which is there; n = 8 lies at 7.35 and needs frame 8, which
  // arrives with the next window. That gives 8 outputs.
  while (std::ceil(static_cast<double>(expected_frames) * 44100.0 / 48000.0) < source)
    ++expected_frames;
  ASSERT_EQ(converted.size() / 2, expected_frames);
  for (uint64_t n = 0; n < expected_frames; ++n) {
    const double p = static_cast<double>(n) * 44100.0 / 48000.0;
    const auto lo = static_cast<uint64_t>(std::floor(p));
    const auto hi = static_cast<uint64_t>(std::ceil(p));
    const float frac = static_cast<float>(p - std::floor(p));
    for (int ch = 0; ch < 2; ++ch) {
      const float a = stream[lo * 2 + ch];
      const float b = stream[hi * 2 + ch];
      // Exact equality holds only while the adapter uses this same float formula with a fraction
      // computed in double. Where p is a whole number, lo equals hi and the source frame passes
      // through unchanged.
      ASSERT_EQ(converted[n * 2 + ch], a + (b - a) * frac) << "frame " << n;
    }
  }
}

TEST_F(AdapterProcess, TooSmallOutputsFailAfterWritingWhatFits) {
  AdapterPtr a = make(four_);
  const std::vector<float> in = ramp(8);
  std::vector<float> out(8 * 10);
  Call c = host(a.get(), in.data(), 8, out.data(), 5);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.error, "Sonarvelle converted output buffer is too small");
  EXPECT_EQ(c.ms, -7.0);
  // The failure is not rolled back: five frames are in the buffer and the output position has
  // moved past them, so the call cannot simply be repeated with a larger buffer.
  EXPECT_EQ(a->output_position, 5u);
  EXPECT_EQ(out[4 * 10], in[8] * kGain[0]);

  // A new adapter, because the first one stopped in the middle of its window.
  AdapterPtr b = make(four_);
  c = native(b.get(), in.data(), 8, out.data(), 7);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.error, "Sonarvelle native output buffer is too small");
  EXPECT_EQ(c.ms, -7.0);
}

TEST_F(AdapterProcess, ArgumentErrorsNeverReachTheSeparator) {
  AdapterPtr a = make(four_);
  const std::vector<float> in = ramp(8);
  std::vector<float> out(8 * 10);
  // Creation has already made calibration and priming calls, so the count is compared with this
  // value and not with zero.
  const uint64_t calls = fake_sonarvelle::process_calls();
  struct Row {
    const char* what;
    Call call;
    const char* message;
  };
  // The calls run while this array is being initialized, so all of them are done before the loop
  // checks the first row. The row with both a null adapter and a null output shows that the host
  // form checks its buffers first.
  const Row rows[] = {
      {"host, no adapter", host(nullptr, in.data(), 8, out.data(), 8),
       "Sonarvelle adapter is not initialized"},
      {"native, no adapter", native(nullptr, in.data(), 8, out.data(), 8),
       "Sonarvelle adapter is not initialized"},
      {"host, null output first", host(nullptr, in.data(), 8, nullptr, 8),
       "Sonarvelle received a null audio buffer"},
      {"native, null output", native(a.get(), in.data(), 8, nullptr, 8),
       "Sonarvelle received a null native output buffer"},
      {"null input", host(a.get(), nullptr, 8, out.data(), 8),
       "Sonarvelle received a null audio buffer"},
      {"wrong window", host(a.get(), in.data(), 7, out.data(), 8),
       "Sonarvelle input did not match getFramesNeeded()"},
      {"wrong window, native", native(a.get(), in.data(), 9, out.data(), 8),
       "Sonarvelle input did not match getFramesNeeded()"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.call.result, -1);
    EXPECT_EQ(row.call.error, row.message);
    EXPECT_EQ(row.call.ms, -7.0);
  }
  EXPECT_EQ(fake_sonarvelle::process_calls(), calls);
}

// A failed chunk stays pending in the separator; the re-read window (1 frame) retries it.
TEST_F(AdapterProcess, TwoFailedCallsThenTheRetriedChunkComesOut) {
  AdapterPtr a = make(four_);
  const std::vector<float> first = ramp(8);
  std::vector<float> out(16 * 10);
  // Set after make(), because otherwise the two failures would be used up by calibration and
  // creation would fail.
  fake_sonarvelle::fail_next_runs("chunkNormal", 2);

  Call c = host(a.get(), first.data(), 8, out.data(), 16);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.error, "Sonarvelle inference failed");
  EXPECT_EQ(c.ms, -7.0);
  EXPECT_EQ(sonarvelle_live_frames_needed(a.get()), 1u);

  const std::vector<float> one = ramp(1, 8);
  c = host(a.get(), one.data(), 1, out.data(), 16);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(sonarvelle_live_frames_needed(a.get()), 1u);

  // The same single frame is offered again. The separator counts it once, since 8 - 1 = 7 frames
  // are needed afterwards, so the frame given to the failed retry was not kept.
  c = host(a.get(), one.data(), 1, out.data(), 16);
  ASSERT_EQ(c.result, 8) << c.error;
  EXPECT_EQ(out[0], first[0] * kGain[0]);
  // Frame 7, right channel, slot 4: the last sample of the window that failed first, so nothing of
  // it was lost.
  EXPECT_EQ(out[7 * 10 + 5 + 4], first[15] * kGain[4]);
  EXPECT_EQ(sonarvelle_live_frames_needed(a.get()), 7u);  // the retry took one new frame
}

TEST_F(AdapterProcess, ResetRestartsStreamAndResampler) {
  const ScenarioFile model({"stems=vocals,drums,bass,other", "chunk=8", "overlap=0"});
  AdapterPtr a = make(model, 48000);
  std::vector<float> out(64 * 10);
  for (int i = 0; i < 3; ++i) {
    const uint32_t w = sonarvelle_live_frames_needed(a.get());
    const std::vector<float> in = ramp(w);
    ASSERT_GE(host(a.get(), in.data(), w, out.data(), 64).result, 0);
  }
  ASSERT_GT(a->output_position, 0u);
  sonarvelle_live_reset(a.get());
  // All three must be cleared together: a kept position would shift the interpolation of the new
  // stream, and a kept previous frame would blend old audio into its start.
  EXPECT_EQ(a->output_position, 0u);
  EXPECT_EQ(a->source_position, 0u);
  EXPECT_FALSE(a->previous_valid);
  const uint32_t w = sonarvelle_live_frames_needed(a.get());
  EXPECT_EQ(w, 8u);  // a whole chunk again (the fake maps host frame 0 to model frame 0)
  // The first output after the reset reads source frame 0 alone.
  const std::vector<float> in = ramp(w, 100);
  ASSERT_GT(host(a.get(), in.data(), w, out.data(), 64).result, 0);
  // in[0] is 0.01 x 101 = 1.01, while the windows before the reset started again at 0.01, so a
  // leftover frame would change this value visibly.
  EXPECT_EQ(out[0], in[0] * kGain[0]);
}

}  // namespace
