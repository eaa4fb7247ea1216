// The inference thread: blocks out, failed calls, the deadline and backlog watch, background
// preparation of the next chunk mode, commit, activation and the failure latches.
#include "session_harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using fake_sonarvelle::wait_until;
using session_test::default_scenario;
using session_test::Harness;

constexpr float kGain[5] = {0.125f, 0.25f, 0.375f, 0.0f, 0.5f};  // by slot; slot 3 absent

std::size_t constructions_in(const std::string& mode) {
  std::size_t n = 0;
  for (const auto& c : fake_sonarvelle::constructions()) n += c.mode == mode ? 1 : 0;
  return n;
}

// Windows of the chunk64X session take 8 ms of audio; 9 virtual ms is a deadline miss.
void process_with_cost(Harness& h, double ms) {
  fake_sonarvelle::set_cost_ms("chunk64X", ms);
  h.process_one();
  fake_sonarvelle::set_cost_ms("chunk64X", 1.0);
}

void wait_for_adaptations(Harness& h, std::uint32_t count) {
  ASSERT_TRUE(wait_until([&] { return h.snapshot().adaptation_count >= count; }));
  h.settle();
}

void wait_for_failure(Harness& h) {
  ASSERT_TRUE(wait_until([&] { return h.snapshot().should_stop == 1; }));
}

// chunkNormal without overlap: every 64-frame window comes back in the same call.
TEST(SessionRuntime, NativeBlocksCarryEveryStemInSlotOrder) {
  Harness h(default_scenario({"chunk=64", "overlap=0"}));
  ASSERT_EQ(h.create("chunkNormal"), "");
  ASSERT_TRUE(h.enable_native());
  for (int i = 0; i < 3; ++i) h.process_one();
  const auto writes = h.writes();
  ASSERT_EQ(writes.size(), 3u);
  for (std::uint32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(writes[b].generation, 1u);
    EXPECT_EQ(writes[b].start, b * 64u);
    ASSERT_EQ(writes[b].frames, 64u);
    for (std::uint32_t k = 0; k < 5; ++k) {
      for (std::uint32_t f = 0; f < 64; ++f) {
        const float left = h.left_of(b * 64 + f);
        EXPECT_EQ(writes[b].samples[k * 128 + f * 2], left * kGain[k]);
        EXPECT_EQ(writes[b].samples[k * 128 + f * 2 + 1], -left * kGain[k]);
      }
    }
  }
  EXPECT_EQ(h.snapshot().diagnostics.model_windows, 3u);
  EXPECT_EQ(h.snapshot().inference_ms, 1.0);
}

// Without native output the blocks go to the wet ring under their input frame numbers.
TEST(SessionRuntime, WetRingBecomesReadyOnceTheDelayIsCovered) {
  Harness h(default_scenario({"chunk=64", "overlap=0"}));
  ASSERT_EQ(h.create("chunkNormal"), "");
  // Delay 432 and quantum 64: frames C-432 .. C-369 must be wet, so C = 512 is the first.
  for (int i = 0; i < 7; ++i) h.process_one();
  EXPECT_EQ(h.snapshot().diagnostics.activation_ready, 0u);
  h.process_one();
  const LiveSessionSnapshot s = h.snapshot();
  EXPECT_EQ(s.diagnostics.activation_ready, 1u);
  EXPECT_EQ(s.ready_for_activation, 1u);
  EXPECT_EQ(s.diagnostics.rendered_frames, 0u);
  EXPECT_EQ(s.wet_coverage_valid, 0u);
}

// A failed chunk stays pending in the separator, which then wants 1 frame to retry it. The
// core's window follows, so the retry goes through instead of every later call failing.
TEST(SessionRuntime, TwoFailedCallsThenASuccessKeepTheMode) {
  Harness h;
  ASSERT_EQ(h.create(), "");
  ASSERT_TRUE(h.enable_native());
  h.process_one();
  h.process_one();
  fake_sonarvelle::fail_next_runs("chunk64X", 2);
  h.process_one();
  EXPECT_EQ(h.snapshot().consecutive_errors, 1u);
  EXPECT_EQ(h.window(), 1u);
  h.process_one();
  EXPECT_EQ(h.snapshot().consecutive_errors, 2u);
  EXPECT_EQ(h.snapshot().inference_ms, 0.0);
  h.process_one();
  LiveSessionSnapshot s = h.snapshot();
  EXPECT_EQ(s.consecutive_errors, 0u);
  EXPECT_EQ(h.window(), 63u);
  h.process_one();
  s = h.snapshot();
  EXPECT_EQ(s.failure, 0u);
  EXPECT_EQ(s.adaptation_count, 0u);
  EXPECT_EQ(fake_sonarvelle::constructions().size(), 2u);  // the session's model and clone
  // The retried chunk's block continues the output where it stopped.
  const auto writes = h.writes();
  ASSERT_EQ(writes.size(), 4u);
  for (std::uint32_t b = 0; b < 4; ++b) EXPECT_EQ(writes[b].start, b * 64u);
}

// After a failed native call the separator releases the failed chunk with the next call, so
// that block continues the output in the same generation, with the audio of its frames: the
// player accepts only a block that starts where the previous one ended.
TEST(SessionRuntime, AfterAFailedNativeCallTheNextBlockContinuesTheGeneration) {
  Harness h(default_scenario({"chunk=64", "overlap=0"}));
  ASSERT_EQ(h.create("chunkNormal"), "");
  ASSERT_TRUE(h.enable_native());
  h.process_one();
  fake_sonarvelle::fail_next_runs("chunkNormal", 1);
  h.process_one();  // frames 64..127 stay in the separator
  EXPECT_EQ(h.writes().size(), 1u);
  h.process_one();  // one frame: the retry releases 64..127
  h.process_one();  // the rest of the next chunk: 128..191
  const auto events = h.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].reset);
  for (std::uint32_t b = 0; b < 3; ++b) {
    const auto& w = events[b + 1];
    SCOPED_TRACE(b);
    EXPECT_FALSE(w.reset);
    EXPECT_EQ(w.generation, 1u);
    EXPECT_EQ(w.start, b * 64u);
    ASSERT_EQ(w.frames, 64u);
    for (std::uint32_t f = 0; f < 64; ++f)
      ASSERT_EQ(w.samples[f * 2], h.left_of(b * 64 + f) * kGain[0]) << f;
  }
  EXPECT_EQ(h.snapshot().consecutive_errors, 0u);
}

TEST(SessionRuntime, ThreeFailedCallsLatchTheLastCreationErrorWhenNoModeLoads) {
  Harness h(default_scenario({"init_error=no replacement",
                              "init_error@chunk64X=", "init_error@chunkNormal=normal is broken"}));
  ASSERT_EQ(h.create(), "");
  fake_sonarvelle::fail_next_runs("chunk64X", 3);
  for (int i = 0; i < 3; ++i) h.process_one();
  wait_for_failure(h);
  const LiveSessionSnapshot s = h.snapshot();
  EXPECT_EQ(s.failure, 1u);
  EXPECT_STREQ(s.error_code, "inference_failed");
  EXPECT_STREQ(s.error, "Sonarvelle initialization failed: normal is broken");
  EXPECT_EQ(live_session_failure_trigger(h.session()), 0u);
  // The session's model and its clone, then a load per later mode.
  EXPECT_EQ(fake_sonarvelle::constructions().size(), 8u);
}

TEST(SessionRuntime, DeadlineMissesMoveToTheNextModeWhichThenActivates) {
  Harness h;
  ASSERT_EQ(h.create(), "");
  process_with_cost(h, 9.0);
  for (int i = 0; i < 2; ++i) h.process_one();
  process_with_cost(h, 9.0);
  EXPECT_EQ(fake_sonarvelle::constructions().size(), 2u) << "two misses start nothing";
  process_with_cost(h, 9.0);
  wait_for_adaptations(h, 1);

  LiveSessionSnapshot s = h.snapshot();
  EXPECT_STREQ(s.chunk_mode, "chunk32X");
  EXPECT_STREQ(s.initial_chunk_mode, "chunk64X");
  EXPECT_STREQ(s.last_adaptation_from_chunk_mode, "chunk64X");
  EXPECT_STREQ(s.last_adaptation_to_chunk_mode, "chunk32X");
  EXPECT_EQ(s.last_adaptation_reason, 1u);
  EXPECT_EQ(s.is_adapting, 1u);
  EXPECT_EQ(s.ready_for_activation, 0u);
  EXPECT_DOUBLE_EQ(s.last_adaptation_inference_p99_ms, 9.0);
  EXPECT_DOUBLE_EQ(s.last_adaptation_inference_budget_ms, 7.2);
  EXPECT_EQ(s.target_delay_frames, 64u + 256u + 200u + 40u);
  // The commit moved the reader to the newest 128 frames, which went through the new adapter
  // at once: the timings restarted with that one window.
  EXPECT_EQ(s.maximum_inference_ms, 1.0);
  EXPECT_EQ(s.performance_samples, 1u);
  EXPECT_EQ(s.inference_window_frames, 128u);
  EXPECT_EQ(s.diagnostics.input_window_frames, 128u);
  EXPECT_EQ(fake_sonarvelle::live_instances(), 1);

  h.process_until([&] { return h.snapshot().is_adapting == 0; }, 8);
  s = h.snapshot();
  EXPECT_EQ(s.is_adapting, 0u);
  EXPECT_EQ(s.ready_for_activation, 1u);
  EXPECT_EQ(s.failure, 0u);
  EXPECT_EQ(live_session_failure_trigger(h.session()), 0u);
}

// Under sustained overload the session walks toward chunkNormal one mode at a time, each commit
// recorded with its reason, and latches once nothing is left to prepare.
TEST(SessionRuntime, OverloadWalksEveryModeThenLatches) {
  Harness h;
  ASSERT_EQ(h.create(), "");
  const char* const modes[] = {"chunk64X", "chunk32X", "chunk16X", "chunk8X",
                               "chunk4X",  "chunk2X",  "chunkNormal"};
  for (std::uint32_t step = 0; step < 7; ++step) {
    SCOPED_TRACE(modes[step]);
    // Let a committed replacement activate first: the watch sleeps while it adapts.
    h.process_until([&] { return h.snapshot().is_adapting == 0; });
    ASSERT_EQ(h.snapshot().is_adapting, 0u);
    // Every window of this mode now takes longer than its audio.
    const double audio_ms = h.window() / 8.0;
    fake_sonarvelle::set_cost_ms(modes[step], 2.0 * audio_ms);
    for (int i = 0; i < 3; ++i) h.process_one();
    fake_sonarvelle::set_cost_ms(modes[step], 1.0);
    if (step == 6) break;
    wait_for_adaptations(h, step + 1);
    const LiveSessionSnapshot s = h.snapshot();
    EXPECT_STREQ(s.last_adaptation_from_chunk_mode, modes[step]);
    EXPECT_STREQ(s.last_adaptation_to_chunk_mode, modes[step + 1]);
    EXPECT_EQ(s.last_adaptation_reason, 1u);
    EXPECT_DOUBLE_EQ(s.last_adaptation_inference_p99_ms, 2.0 * audio_ms);
  }
  wait_for_failure(h);
  const LiveSessionSnapshot s = h.snapshot();
  EXPECT_EQ(s.adaptation_count, 6u);
  EXPECT_STREQ(s.chunk_mode, "chunkNormal");
  EXPECT_STREQ(s.initial_chunk_mode, "chunk64X");
  EXPECT_EQ(s.failure, 2u);
  EXPECT_STREQ(s.error, "No safer audio policy could be prepared");
  EXPECT_EQ(live_session_failure_trigger(h.session()), 1u);
}

TEST(SessionRuntime, ReplacementWithoutReadyOutputLatchesMissingOutput) {
  Harness h;
  ASSERT_EQ(h.create(), "");
  ASSERT_TRUE(h.enable_native());
  // The player never holds anything: it reports an empty queue after every block.
  h.on_write_hook = [](Harness& harness, std::uint64_t generation) {
    const LiveNativeOutputReport empty{generation, 0, 0, 0, 0, 1};
    live_session_report_native_output_state(harness.session(), &empty);
  };
  for (int i = 0; i < 3; ++i) process_with_cost(h, 9.0);
  wait_for_adaptations(h, 1);
  const auto events = h.events();
  ASSERT_EQ(events.size(), 6u);  // reset 1, three writes, reset 2, the newest window
  EXPECT_TRUE(events[4].reset);
  EXPECT_EQ(events[4].generation, 2u);
  EXPECT_EQ(events[5].generation, 2u);
  EXPECT_EQ(events[5].start, 0u);
  h.process_one();
  EXPECT_EQ(h.snapshot().should_stop, 0u);
  EXPECT_EQ(h.snapshot().is_adapting, 1u);

  h.clock().advance_ns(10'000'000'000);
  h.feed_window();
  wait_for_failure(h);
  const LiveSessionSnapshot s = h.snapshot();
  EXPECT_EQ(s.failure, 2u);
  EXPECT_STREQ(s.error_code, "performance_incompatible");
  EXPECT_STREQ(s.error, "The replacement audio policy did not produce ready output");
  EXPECT_EQ(live_session_failure_trigger(h.session()), 3u);
}

// Chunk2X windows of 2048 frames (256 ms at 8 kHz). The fake lets one call through per permit,
// so the test decides how much input waits in the core when each window is measured. A render
// quantum of 32768 keeps the playout delay (and so the core's backlog limit) above the backlog.
class SessionBacklog : public ::testing::Test {
 protected:
  static constexpr std::uint32_t W = 2048;

  void start(const std::vector<std::string>& extra) {
    h_ = std::make_unique<Harness>(default_scenario(extra));
    ASSERT_EQ(h_->create("chunk2X", 32768), "");
    ASSERT_EQ(h_->window(), W);
    fake_sonarvelle::limit_process(0);
    calls_ = fake_sonarvelle::process_calls();
    h_->feed(W);
    wait_blocked();
  }
  void wait_blocked() {
    ASSERT_TRUE(wait_until([&] {
      return fake_sonarvelle::waiting_for_permit() == 1 &&
             fake_sonarvelle::process_calls() == calls_ + 1;
    }));
  }
  // Feeds `frames`, lets the waiting call finish and waits until the next window is in flight.
  void step(std::uint32_t frames) {
    h_->feed(frames);
    fake_sonarvelle::add_process_permits(1);
    ++calls_;
    wait_blocked();
  }
  void TearDown() override { fake_sonarvelle::unlimited_process(); }

  std::unique_ptr<Harness> h_;
  std::uint64_t calls_ = 0;
};

TEST_F(SessionBacklog, TwoSecondsOfGrowthByAQuarterSecondTriggers) {
  start({"init_error@chunkNormal=no normal mode"});
  // Measured backlogs 2W, 3W, 4W, ...: the run begins above 2W and reaches 2 s (16000 frames)
  // at its eighth window, whose backlog 10W is 8W above where it began.
  for (int i = 0; i < 8; ++i) step(2 * W);
  EXPECT_EQ(fake_sonarvelle::constructions().size(), 2u) << "seven windows of growth start nothing";
  h_->feed(2 * W);
  fake_sonarvelle::unlimited_process();
  ASSERT_TRUE(wait_until([&] { return h_->snapshot().should_stop == 1; }));
  const LiveSessionSnapshot s = h_->snapshot();
  EXPECT_EQ(s.failure, 2u);
  EXPECT_STREQ(s.error_code, "performance_incompatible");
  EXPECT_STREQ(s.error, "Sonarvelle initialization failed: no normal mode");
  EXPECT_EQ(live_session_failure_trigger(h_->session()), 2u);
  EXPECT_EQ(s.diagnostics.dropped_input_frames, 0u);
}

TEST_F(SessionBacklog, GrowthBelowAQuarterSecondStartsNothing) {
  start({});
  h_->feed(3 * W);
  step(0);                                    // measured 3W (growing from nothing)
  step(0);                                    // 2W: the run ends; growth is now measured from 2W
  for (int i = 0; i < 12; ++i) step(W + 16);  // 12 x 16 frames of growth in 3 s of windows
  fake_sonarvelle::unlimited_process();
  h_->settle();
  EXPECT_EQ(fake_sonarvelle::constructions().size(), 2u);  // the session's model and clone
  EXPECT_EQ(h_->snapshot().adaptation_count, 0u);
  EXPECT_EQ(h_->snapshot().should_stop, 0u);
}

TEST(SessionRuntime, ASecondTriggerWhilePreparingOnlyClearsTheWatch) {
  Harness h(default_scenario({"block_ctor@chunk32X=1"}));
  ASSERT_EQ(h.create(), "");
  for (int i = 0; i < 3; ++i) process_with_cost(h, 9.0);
  ASSERT_TRUE(wait_until([] { return fake_sonarvelle::waiting_at_gate() == 1; }));
  for (int i = 0; i < 3; ++i) process_with_cost(h, 9.0);
  EXPECT_EQ(constructions_in("chunk32X"), 1u);
  fake_sonarvelle::open_gate();
  wait_for_adaptations(h, 1);
  EXPECT_EQ(constructions_in("chunk32X"), 1u);
  EXPECT_STREQ(h.snapshot().chunk_mode, "chunk32X");
}

TEST(SessionRuntime, PreparationTimeoutLatches) {
  Harness h(default_scenario({"block_ctor@chunk32X=1"}));
  ASSERT_EQ(h.create(), "");
  for (int i = 0; i < 3; ++i) process_with_cost(h, 9.0);
  ASSERT_TRUE(wait_until([] { return fake_sonarvelle::waiting_at_gate() == 1; }));
  h.clock().advance_ns(10'000'000'000);
  wait_for_failure(h);
  const LiveSessionSnapshot s = h.snapshot();
  EXPECT_EQ(s.failure, 2u);
  EXPECT_STREQ(s.error, "Preparing a safer audio policy timed out");
  EXPECT_EQ(live_session_failure_trigger(h.session()), 1u);
  EXPECT_EQ(live::preparations_running(), 1u);
}

// Destroy cancels a preparation and returns without waiting for it, in no time, virtual or
// real: the preparation holds only its own record. The process-wide owner joins its thread
// once the separator lets it go, and its adapter goes with it.
TEST(SessionRuntime, BlockedPreparationDoesNotDelayDestroy) {
  Harness h(default_scenario({"block_ctor@chunk32X=1", "init_error@chunk32X=no 32X"}));
  ASSERT_EQ(h.create(), "");
  for (int i = 0; i < 3; ++i) process_with_cost(h, 9.0);
  ASSERT_TRUE(wait_until([] { return fake_sonarvelle::waiting_at_gate() == 1; }));
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    h.destroy();
    destroyed = true;
  });
  const bool returned = wait_until([&] { return destroyed.load(); }, std::chrono::seconds(5));
  fake_sonarvelle::open_gate();  // lets a destroy that waits finish, so the test fails, not hangs
  destroyer.join();
  ASSERT_TRUE(returned) << "destroy waited for the preparation";
  ASSERT_TRUE(wait_until([] { return live::preparations_running() == 0; }));
  EXPECT_EQ(fake_sonarvelle::constructions().size(), 3u) << "cancelled: no mode after 32X";
  EXPECT_EQ(fake_sonarvelle::live_instances(), 0);
}

TEST(SessionRuntime, ChunkNormalHasNothingLeftToPrepare) {
  Harness h(default_scenario({"chunk=64", "overlap=0"}));
  ASSERT_EQ(h.create("chunkNormal"), "");
  fake_sonarvelle::set_cost_ms("chunkNormal", 9.0);
  for (int i = 0; i < 3; ++i) h.process_one();
  wait_for_failure(h);
  const LiveSessionSnapshot s = h.snapshot();
  EXPECT_EQ(s.failure, 2u);
  EXPECT_STREQ(s.error, "No safer audio policy could be prepared");
  EXPECT_EQ(live_session_failure_trigger(h.session()), 1u);
  EXPECT_EQ(fake_sonarvelle::constructions().size(), 2u);  // the session's model and clone
}

TEST(SessionRuntime, CaptureDiscontinuityRestartsTheNativeStream) {
  Harness h;
  ASSERT_EQ(h.create(), "");
  ASSERT_TRUE(h.enable_native());
  h.process_one();
  h.process_one();
  live_session_notify_capture_discontinuity(h.session());
  const std::uint64_t calls = h.calls();
  h.process_one_without_call();
  EXPECT_EQ(h.calls(), calls) << "the discontinuous window is dropped";
  EXPECT_EQ(h.window(), 4096u) << "the separator restarted its stream";
  h.process_one();
  const auto events = h.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_TRUE(events[3].reset);
  EXPECT_EQ(events[3].generation, 2u);
  EXPECT_EQ(events[4].generation, 2u);
  EXPECT_EQ(events[4].start, 0u);
  EXPECT_EQ(h.snapshot().diagnostics.discontinuities, 1u);
}

TEST(SessionRuntime, ResetToAWindowBeyondTheBuffersLatches) {
  // 64X windows of 8192 frames size the buffers for 262144; a restarted stream needs 524288.
  Harness h(default_scenario({"chunk=524288"}));
  ASSERT_EQ(h.create(), "");
  ASSERT_TRUE(h.enable_native());
  live_session_notify_capture_discontinuity(h.session());
  h.feed_window();
  wait_for_failure(h);
  const LiveSessionSnapshot s = h.snapshot();
  EXPECT_EQ(s.failure, 1u);
  EXPECT_STREQ(s.error_code, "inference_failed");
  EXPECT_STREQ(s.error, "Sonarvelle reset requested an unsupported input window");
}

// Blocks went to the wet ring under their input frame numbers; the native generation that
// follows starts at 0 like every other, as the player expects.
TEST(SessionRuntime, NativeOutputEnabledMidStreamStartsItsGenerationAtZero) {
  Harness h;
  ASSERT_EQ(h.create(), "");
  h.process_one();
  h.process_one();
  ASSERT_TRUE(h.enable_native());
  h.process_one();
  h.process_one();
  const auto writes = h.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].generation, 1u);
  EXPECT_EQ(writes[0].start, 0u);
  EXPECT_EQ(writes[1].start, 64u);
}

// Enabling native output while the inference thread swaps adapters: the enable reads the model
// rate from the session's own copy, never from an adapter that may be going away.
TEST(SessionRuntime, EnablingNativeOutputDuringACommitIsSafe) {
  Harness h;
  ASSERT_EQ(h.create(), "");
  std::atomic<bool> stop{false};
  std::thread enabler([&] {
    while (!stop) {
      h.enable_native();
      live_session_report_native_output_peak(h.session(), 0.5f);
      (void)live_session_output_sample_rate(h.session());
      (void)h.snapshot();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 3; ++i) process_with_cost(h, 9.0);
  wait_for_adaptations(h, 1);
  h.process_one();
  stop = true;
  enabler.join();
  std::vector<std::uint64_t> generations;
  for (const auto& e : h.events()) {
    if (!e.reset) continue;
    EXPECT_EQ(e.rate, 8000u);
    generations.push_back(e.generation);
  }
  std::sort(generations.begin(), generations.end());
  EXPECT_TRUE(std::adjacent_find(generations.begin(), generations.end()) == generations.end())
      << "every generation begins once";
  EXPECT_EQ(h.snapshot().adaptation_count, 1u);
}

TEST(SessionRuntime, RunningCallWatchdogSeesVirtualTime) {
  Harness h;
  ASSERT_EQ(h.create(), "");
  fake_sonarvelle::limit_process(0);
  const std::uint64_t calls = h.calls();
  h.feed(64);
  ASSERT_TRUE(wait_until([] { return fake_sonarvelle::waiting_for_permit() == 1; }));
  LiveInferenceOperationState op = live_session_inference_operation_state(h.session());
  EXPECT_EQ(op.active, 1u);
  EXPECT_EQ(op.elapsed_ms, 0.0);
  h.clock().advance_ns(2'500'000'000);
  op = live_session_inference_operation_state(h.session());
  EXPECT_EQ(op.elapsed_ms, 2500.0);
  EXPECT_EQ(op.inference_count, calls);
  fake_sonarvelle::unlimited_process();
  ASSERT_TRUE(wait_until([&] { return h.calls() == calls + 1; }));
  // The call has returned inside the fake; the session records it right after, on its thread.
  ASSERT_TRUE(wait_until([&] {
    return live_session_inference_operation_state(h.session()).active == 0 && h.snapshot().maximum_inference_ms > 0;
  }));
  op = live_session_inference_operation_state(h.session());
  EXPECT_EQ(op.active, 0u);
  EXPECT_EQ(op.elapsed_ms, 0.0);
  EXPECT_EQ(h.snapshot().maximum_inference_ms, 2501.0);
}

}  // namespace
