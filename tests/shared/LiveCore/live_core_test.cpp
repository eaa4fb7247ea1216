/*
 * Checks the live core through its C interface on a single thread, one rule at a time. Captured
 * samples carry their own frame number, so the contents of a popped window show which frames it
 * holds. Typically a test creates its own core, captures numbered frames, pops windows or submits
 * wet frames, and then compares the results with the metrics. The capture helper continues from
 * the core's captured count, so the numbering holds across calls. The last tests check two
 * calculations that need no core.
 */
#include <MarloLiveCore.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

struct CoreDeleter {
  void operator()(LiveCore* core) const { live_core_destroy(core); }
};
using CorePtr = std::unique_ptr<LiveCore, CoreDeleter>;

// The fields go by position: rate, channels, stems, capacity, window, delay, quantum. Window and
// delay also set the backlog limit, max(delay, 2 * window), above which the reader jumps.
LiveConfig make_config(uint32_t window, uint32_t delay, uint32_t capacity = 8192,
                       uint32_t quantum = 128) {
  return LiveConfig{48000, 2, 5, capacity, window, delay, quantum};
}

CorePtr make_core(const LiveConfig& config) {
  CorePtr core(live_core_create(&config));
  EXPECT_NE(core, nullptr);
  return core;
}

// Stereo frames whose samples carry their frame number: left n, right -n.
std::vector<float> frames_from(uint64_t first, uint32_t count) {
  std::vector<float> v(std::size_t{count} * 2);
  for (uint32_t i = 0; i < count; ++i) {
    v[2 * i] = static_cast<float>(first + i);
    v[2 * i + 1] = -static_cast<float>(first + i);
  }
  return v;
}

void capture(LiveCore* core, uint32_t frames, uint64_t host_time_ns = 0) {
  // The samples must be numbered from the core's own count, which is also the value a capture
  // returns; otherwise later comparisons with frames_from() would fail.
  const uint64_t first = live_core_metrics(core).captured_frames;
  const auto block = frames_from(first, frames);
  EXPECT_EQ(live_core_capture_interleaved_at_time_ns(core, block.data(), frames, host_time_ns),
            first);
}

struct Pop {
  uint32_t frames = 0;
  uint64_t start = 0;
  uint32_t discontinuity = 0;
  std::vector<float> samples;
};

Pop pop(LiveCore* core, uint32_t capacity_frames = 8192) {
  Pop p;
  p.samples.assign(std::size_t{capacity_frames} * 2, 0.0f);
  // Preset to values no test expects, so a pop that hands out frames but leaves these unset is
  // noticed.
  p.start = 999'999;
  p.discontinuity = 7;
  p.frames = live_core_pop_input_window(core, p.samples.data(), capacity_frames, &p.start,
                                        &p.discontinuity);
  p.samples.resize(std::size_t{p.frames} * 2);
  return p;
}

TEST(LiveCoreCreate, RejectsEachBrokenRule) {
  struct Case {
    const char* what;
    LiveConfig config;
  };
  // Each row breaks one rule. 227 is one below 128 + 100; in the last row quantum plus delay would
  // wrap to 127 in 32 bits and look small enough, so the check must not wrap.
  const Case cases[] = {
      {"rate 0", {0, 2, 5, 4096, 512, 100, 128}},
      {"channels 0", {48000, 0, 5, 4096, 512, 100, 128}},
      {"channels 3", {48000, 3, 5, 4096, 512, 100, 128}},
      {"stems 0", {48000, 2, 0, 4096, 512, 100, 128}},
      {"stems 6", {48000, 2, 6, 4096, 512, 100, 128}},
      {"window 0", {48000, 2, 5, 4096, 0, 100, 128}},
      {"capacity below quantum + delay", {48000, 2, 5, 227, 512, 100, 128}},
      {"quantum + delay beyond 32 bits", {48000, 2, 5, UINT32_MAX, 512, UINT32_MAX, 128}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(live_core_create(&c.config), nullptr) << c.what;
  }
  EXPECT_EQ(live_core_create(nullptr), nullptr);

  // Accepted although the window of 512 is larger than the ring: creation does not hold the window
  // to the capacity.
  const LiveConfig tight{48000, 1, 1, 228, 512, 100, 128};  // capacity == quantum + delay
  CorePtr core(live_core_create(&tight));
  EXPECT_NE(core, nullptr);
}

TEST(LiveCoreCreate, NullCoreIsHarmless) {
  float buffer[8] = {};
  uint64_t start = 5;
  uint32_t disc = 5;
  EXPECT_EQ(live_core_capture_interleaved_at_time_ns(nullptr, buffer, 2, 1), 0u);
  EXPECT_EQ(live_core_pop_input_window(nullptr, buffer, 4, &start, &disc), 0u);
  EXPECT_EQ(start, 5u);
  live_core_mark_input_discontinuity(nullptr);
  live_core_set_input_window_frames(nullptr, 4);
  EXPECT_FALSE(live_core_reconfigure_for_adaptation(nullptr, 4, 4));
  EXPECT_EQ(live_core_submit_wet(nullptr, 0, buffer, 1, 2, 1), 0u);
  EXPECT_FALSE(live_core_is_activation_ready(nullptr));
  const LiveCoreMetrics m = live_core_metrics(nullptr);
  EXPECT_EQ(m.captured_frames + m.dropped_input_frames + m.model_windows + m.last_capture_time_ns,
            0u);
  live_core_destroy(nullptr);
}

TEST(LiveCoreCapture, NumbersFramesAndKeepsTheLastKnownHostTime) {
  auto core = make_core(make_config(4, 0));
  const auto block = frames_from(0, 3);
  // A capture returns the number of its first frame, 0 and then 3. The calls with nothing to write
  // carry time 999, which must not replace 111.
  EXPECT_EQ(live_core_capture_interleaved_at_time_ns(core.get(), block.data(), 3, 111), 0u);
  EXPECT_EQ(live_core_capture_interleaved_at_time_ns(core.get(), block.data(), 3, 0), 3u);
  // Nothing to write: the current count comes back and nothing changes.
  EXPECT_EQ(live_core_capture_interleaved_at_time_ns(core.get(), nullptr, 3, 999), 6u);
  EXPECT_EQ(live_core_capture_interleaved_at_time_ns(core.get(), block.data(), 0, 999), 6u);
  const LiveCoreMetrics m = live_core_metrics(core.get());
  EXPECT_EQ(m.captured_frames, 6u);
  EXPECT_EQ(m.queued_input_frames, 6u);
  EXPECT_EQ(m.last_capture_time_ns, 111u);  // 0 means unknown and does not replace it
}

TEST(LiveCorePop, HandsOutWholeWindowsInOrder) {
  auto core = make_core(make_config(4, 100));  // backlog limit 100
  capture(core.get(), 3);
  EXPECT_EQ(pop(core.get()).frames, 0u) << "3 frames are not a window of 4";

  // 3 + 6 = 9 frames hold two windows of 4 and leave one, well below the backlog limit, so nothing
  // is skipped.
  capture(core.get(), 6);
  Pop first = pop(core.get());
  ASSERT_EQ(first.frames, 4u);
  EXPECT_EQ(first.start, 0u);
  EXPECT_EQ(first.discontinuity, 0u);
  EXPECT_EQ(first.samples, frames_from(0, 4));

  Pop second = pop(core.get());
  ASSERT_EQ(second.frames, 4u);
  EXPECT_EQ(second.start, 4u);
  EXPECT_EQ(second.samples, frames_from(4, 4));
  EXPECT_EQ(pop(core.get()).frames, 0u) << "one frame left";

  const LiveCoreMetrics m = live_core_metrics(core.get());
  EXPECT_EQ(m.model_windows, 2u);
  EXPECT_EQ(m.queued_input_frames, 1u);
  EXPECT_EQ(m.dropped_input_frames, 0u);
  EXPECT_EQ(m.discontinuities, 0u);
}

TEST(LiveCorePop, DestinationSmallerThanTheWindowChangesNothing) {
  auto core = make_core(make_config(8, 0));
  capture(core.get(), 16);
  live_core_mark_input_discontinuity(core.get());
  // Seven frames of room are one short of the window. Neither this pop nor the one with a null
  // destination may move the reader, or the pop that succeeds would not start at sample 0.
  EXPECT_EQ(pop(core.get(), 7).frames, 0u);
  float buffer[16];
  EXPECT_EQ(live_core_pop_input_window(core.get(), nullptr, 8, nullptr, nullptr), 0u);
  EXPECT_EQ(live_core_metrics(core.get()).model_windows, 0u);

  // The out-parameters are optional.
  EXPECT_EQ(live_core_pop_input_window(core.get(), buffer, 8, nullptr, nullptr), 8u);
  EXPECT_EQ(buffer[0], 0.0f);
  Pop next = pop(core.get());
  EXPECT_EQ(next.start, 8u);
  EXPECT_EQ(next.discontinuity, 0u) << "the mark went with the first window handed out";
}

TEST(LiveCorePop, JumpsToTheNewestWindowBeyondTheBacklogLimit) {
  struct Case {
    uint32_t window, delay, backlog;
    bool jumps;
  };
  // The limit is max(delay, 2 x window).
  const Case cases[] = {
      {512, 2000, 2000, false},
      {512, 2000, 2100, true},
      {1024, 100, 2048, false},
      {1024, 100, 2049, true},
  };
  // A backlog at the limit is read in order; with 2049 against 2048 the reader jumps to 2049 -
  // 1024 = 1025 and drops the 1025 frames before it. The counters run on for the life of a core,
  // so each case gets a new one.
  for (const auto& c : cases) {
    auto core = make_core(make_config(c.window, c.delay));
    capture(core.get(), c.backlog);
    Pop p = pop(core.get());
    ASSERT_EQ(p.frames, c.window) << c.backlog;
    const uint64_t expected_start = c.jumps ? c.backlog - c.window : 0;
    EXPECT_EQ(p.start, expected_start) << c.backlog;
    EXPECT_EQ(p.discontinuity, c.jumps ? 1u : 0u) << c.backlog;
    EXPECT_EQ(p.samples, frames_from(expected_start, c.window)) << c.backlog;
    const LiveCoreMetrics m = live_core_metrics(core.get());
    EXPECT_EQ(m.dropped_input_frames, expected_start) << c.backlog;
    EXPECT_EQ(m.discontinuities, c.jumps ? 1u : 0u) << c.backlog;
  }
}

TEST(LiveCorePop, MarkedDiscontinuityGoesWithTheNextWindowOnly) {
  auto core = make_core(make_config(4, 0));
  live_core_mark_input_discontinuity(core.get());
  EXPECT_EQ(pop(core.get()).frames, 0u);  // an empty pop does not take the mark
  // 8 frames just meet the limit of 2 * 4, so no jump adds a discontinuity of its own to the
  // marked one.
  capture(core.get(), 8);
  EXPECT_EQ(pop(core.get()).discontinuity, 1u);
  EXPECT_EQ(pop(core.get()).discontinuity, 0u);
  EXPECT_EQ(live_core_metrics(core.get()).discontinuities, 1u);
}

TEST(LiveCorePop, OverwrittenFramesRetryAtTheNewestWindow) {
  // A capture block larger than the ring overwrites the frames the reader wanted next. With the
  // backlog under the limit there is no jump, so the copy itself finds the overwritten frames.
  auto core = make_core(LiveConfig{48000, 2, 1, 100, 60, 0, 0});
  capture(core.get(), 110);  // backlog 110 <= 2 x 60; the ring holds frames 10..109
  // Frames 0 to 9 are gone, so the read at 0 fails and the retry starts at 110 - 60 = 50. The 50
  // drops include frames 10 to 49, still in the ring but passed over.
  Pop p = pop(core.get());
  ASSERT_EQ(p.frames, 60u);
  EXPECT_EQ(p.start, 50u);
  EXPECT_EQ(p.discontinuity, 1u);
  EXPECT_EQ(p.samples, frames_from(50, 60));
  EXPECT_EQ(live_core_metrics(core.get()).dropped_input_frames, 50u);
  EXPECT_EQ(live_core_metrics(core.get()).discontinuities, 1u);
}

TEST(LiveCorePop, DropsAreCountedOnlyWhenTheReaderMovesPastThem) {
  // A window wider than the ring can never be read whole: every pop fails its copy and its
  // retry. The reader stays where it is, so those frames are not counted yet; counting them on
  // each failed attempt would count the same frames again at the next one.
  auto core = make_core(LiveConfig{48000, 2, 1, 64, 100, 0, 0});
  // 200 frames just meet the limit of 2 * 100, so the first pop tries frame 0; one frame more and
  // the next pop jumps. Neither can succeed, as the ring holds 64 frames.
  capture(core.get(), 200);
  EXPECT_EQ(pop(core.get()).frames, 0u);
  capture(core.get(), 1);
  EXPECT_EQ(pop(core.get()).frames, 0u);  // jumps, copies, retries, fails
  EXPECT_EQ(live_core_metrics(core.get()).dropped_input_frames, 0u);
  EXPECT_EQ(live_core_metrics(core.get()).queued_input_frames, 201u);

  // Once a window fits, the reader jumps and counts every frame it passed exactly once.
  live_core_set_input_window_frames(core.get(), 50);
  // 201 - 50 = 151 is both the start and the drop count; drops counted at the failed pops would
  // make it larger.
  Pop p = pop(core.get());
  ASSERT_EQ(p.frames, 50u);
  EXPECT_EQ(p.start, 151u);
  EXPECT_EQ(live_core_metrics(core.get()).dropped_input_frames, 151u);
}

TEST(LiveCoreWindow, SetWindowAcceptsOnlyWindowsBelowTheCapacity) {
  auto core = make_core(make_config(4, 0, 1024));
  for (uint32_t ignored : {0u, 1024u, 5000u}) {
    live_core_set_input_window_frames(core.get(), ignored);
    EXPECT_EQ(live_core_metrics(core.get()).input_window_frames, 4u) << ignored;
  }
  live_core_set_input_window_frames(core.get(), 1023);
  EXPECT_EQ(live_core_metrics(core.get()).input_window_frames, 1023u);
}

TEST(LiveCoreReconfigure, RefusesUnusableWindowsAndDelays) {
  auto core = make_core(make_config(256, 512, 4096, 128));
  struct Case {
    uint32_t window, delay;
  };
  // In order: window zero, window equal to the capacity, delay zero, and quantum plus delay one
  // above the capacity.
  const Case refused[] = {{0, 512}, {4096, 512}, {256, 0}, {256, 3969}};  // 128 + 3969 > 4096
  for (const auto& c : refused) {
    EXPECT_FALSE(live_core_reconfigure_for_adaptation(core.get(), c.window, c.delay))
        << c.window << "/" << c.delay;
  }
  const LiveCoreMetrics m = live_core_metrics(core.get());
  EXPECT_EQ(m.input_window_frames, 256u);
  EXPECT_EQ(m.target_delay_frames, 512u);
  EXPECT_TRUE(live_core_reconfigure_for_adaptation(core.get(), 4095, 3968));
}

TEST(LiveCoreReconfigure, RestartsAtTheNewestWindowWithAnEmptyWetRing) {
  auto core = make_core(make_config(256, 512, 1 << 16, 128));
  capture(core.get(), 1000);
  // A wet frame here is 2 channels * 5 stems = 10 floats. With 1000 captured and a delay of 512,
  // readiness needs frames 488 to 615, which this submission covers.
  const auto wet = std::vector<float>(std::size_t{1000} * 10, 0.5f);
  ASSERT_EQ(live_core_submit_wet(core.get(), 0, wet.data(), 1000, 2, 5), 1000u);
  ASSERT_TRUE(live_core_is_activation_ready(core.get()));

  // A window larger than what was captured starts the reader at frame 0.
  ASSERT_TRUE(live_core_reconfigure_for_adaptation(core.get(), 4096, 600));
  LiveCoreMetrics m = live_core_metrics(core.get());
  EXPECT_EQ(m.queued_input_frames, 1000u);
  EXPECT_EQ(m.input_window_frames, 4096u);
  EXPECT_EQ(m.target_delay_frames, 600u);
  EXPECT_EQ(m.activation_ready, 0u) << "the wet ring is emptied";

  // 5000 frames in all stay below the limit of 2 * 4096, so the pop starts at 0 and its mark comes
  // from the reconfiguration, not from a jump.
  capture(core.get(), 4000);
  Pop p = pop(core.get());
  ASSERT_EQ(p.frames, 4096u);
  EXPECT_EQ(p.start, 0u);
  EXPECT_EQ(p.discontinuity, 1u);

  // With more captured than the window, the reader moves to the newest window.
  ASSERT_TRUE(live_core_reconfigure_for_adaptation(core.get(), 100, 600));
  // The reader stood at 4096 after the last pop and moves on to 5000 - 100 = 4900.
  EXPECT_EQ(live_core_metrics(core.get()).queued_input_frames, 100u);
  EXPECT_EQ(pop(core.get()).start, 4900u);
}

TEST(LiveCoreWet, ActivationNeedsTheQuantumThatWouldPlayNow) {
  // Quantum 128, delay 256: after C frames the quantum C - 256 .. C - 129 plays now.
  auto core = make_core(LiveConfig{48000, 2, 1, 4096, 64, 256, 128});
  const auto wet = frames_from(0, 1024);
  capture(core.get(), 383);
  ASSERT_EQ(live_core_submit_wet(core.get(), 0, wet.data(), 383, 2, 1), 383u);
  EXPECT_FALSE(live_core_is_activation_ready(core.get())) << "383 < quantum + delay";

  capture(core.get(), 617);  // C = 1000: frames 744 and 871 are needed
  // 1000 - 256 = 744 is the first frame needed and 744 + 127 = 871 the last, while the wet frames
  // so far end at 382. The two submissions below fill the gap in turn, and one missing frame is
  // enough to refuse.
  EXPECT_FALSE(live_core_is_activation_ready(core.get()));
  EXPECT_EQ(live_core_submit_wet(core.get(), 744, wet.data(), 127, 2, 1), 127u);
  EXPECT_FALSE(live_core_is_activation_ready(core.get())) << "frame 871 is missing";
  EXPECT_EQ(live_core_submit_wet(core.get(), 871, wet.data(), 1, 2, 1), 1u);
  EXPECT_TRUE(live_core_is_activation_ready(core.get()));
  EXPECT_EQ(live_core_metrics(core.get()).activation_ready, 1u);

  // A submission that does not match the configured layout stores nothing.
  EXPECT_EQ(live_core_submit_wet(core.get(), 0, wet.data(), 4, 2, 5), 0u);
  EXPECT_EQ(live_core_submit_wet(core.get(), 0, wet.data(), 4, 1, 1), 0u);
  EXPECT_EQ(live_core_submit_wet(core.get(), 0, wet.data(), 0, 2, 1), 0u);
  EXPECT_EQ(live_core_submit_wet(core.get(), 0, nullptr, 4, 2, 1), 0u);
}

TEST(LiveCoreArithmetic, TargetDelayRoundsEachTimeTermUpOnItsOwn) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint32_t rate, steady, quantum;
    double process_ms, margin_ms;
    uint32_t expected;
  };
  // The result is quantum + 2 * steady + each time in frames: at 48000, 25 ms is 1200 and 5 ms is
  // 240. A negative or NaN time counts as zero, which leaves 2 * 10 = 20; at rate 0 the times
  // vanish and 2 * 10 + 5 = 25 remains.
  const Case cases[] = {
      {48000, 512, 128, 25.0, 5.0, 128 + 1024 + 1200 + 240},
      // 0.48 and 0.48 frames round up separately (2), not together (1).
      {48000, 0, 0, 0.01, 0.01, 2},
      {44100, 10, 0, -3.0, nan, 20},
      {0, 10, 5, 25.0, 5.0, 25},
      // Delays that cannot fit 32 bits saturate instead of wrapping to a small value.
      {48000, 0, 0, inf, 5.0, UINT32_MAX},
      {48000, 0, 0, 1e300, 0.0, UINT32_MAX},
      {48000, UINT32_MAX, UINT32_MAX, 0.0, 0.0, UINT32_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(live_calculate_target_delay_frames(c.rate, c.steady, c.quantum, c.process_ms,
                                                 c.margin_ms),
              c.expected)
        << c.rate << " " << c.process_ms << " " << c.margin_ms;
  }
}

TEST(LiveCoreArithmetic, ModelAlignmentIsTheOutputLagNeverNegative) {
  // Input time less output time: 12288 / 48000 is 256 ms and 8192 / 44100 is 185.76 ms, which
  // leaves 70.24.
  EXPECT_NEAR(live_calculate_model_alignment_ms(3 * 4096, 48000, 8192, 44100), 70.24, 0.001);
  EXPECT_EQ(live_calculate_model_alignment_ms(4800, 48000, 9600, 48000), 0.0);
  // A zero rate on either side gives 0 rather than a division by zero.
  EXPECT_EQ(live_calculate_model_alignment_ms(4800, 0, 0, 48000), 0.0);
  EXPECT_EQ(live_calculate_model_alignment_ms(4800, 48000, 0, 0), 0.0);
  // With no output yet the lag is the whole input, 4800 / 48000 = 100 ms.
  EXPECT_DOUBLE_EQ(live_calculate_model_alignment_ms(4800, 48000, 0, 44100), 100.0);
}

}  // namespace
