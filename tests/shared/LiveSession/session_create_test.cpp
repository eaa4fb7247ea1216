// Session creation across chunk modes, the native-output interface and the snapshot.
#include "session_harness.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using session_test::default_scenario;
using session_test::Harness;

// The chunk modes tried: each is a clone of the one loaded model.
std::vector<std::string> modes_tried() {
  // The load of the model is recorded as a construction too, but not as a clone, so it is left out
  // here. The total number of constructions is therefore one higher than the number of modes
  // returned.
  std::vector<std::string> modes;
  for (const auto& c : fake_sonarvelle::constructions())
    if (c.clone) modes.push_back(c.mode);
  return modes;
}

TEST(SessionCreate, IncompleteConfigurationsAndUnknownModes) {
  // The create function is called directly here, because Harness::create fixes most of the fields
  // that these rows break. The clock and the scenario file must then be set up by hand and stay in
  // scope, since each config only points at the file's path.
  fake_sonarvelle::VirtualTime time;
  const session_test::ScenarioFile file(default_scenario());
  const LiveSessionConfig good{"id", 0, file.path(), "chunk64X", 8000, 2, 64};
  struct Row {
    const char* what;
    LiveSessionConfig config;
    std::string message;
  };
  // Copies the valid configuration and changes one field, so a rejection can only come from that
  // field.
  auto with = [&](auto change) {
    LiveSessionConfig c = good;
    change(c);
    return c;
  };
  const Row rows[] = {
      {"empty id", with([](auto& c) { c.model_id = ""; }),
       "Live session configuration is incomplete"},
      {"null path", with([](auto& c) { c.model_path = nullptr; }),
       "Live session configuration is incomplete"},
      {"type 2", with([](auto& c) { c.separation_type = 2; }),
       "Live session configuration is incomplete"},
      {"rate 0", with([](auto& c) { c.sample_rate = 0; }),
       "Live session configuration is incomplete"},
      // The adapter works on interleaved stereo, so mono capture would overrun its buffers.
      {"mono", with([](auto& c) { c.channels = 1; }), "Live session configuration is incomplete"},
      {"three channels", with([](auto& c) { c.channels = 3; }),
       "Live session configuration is incomplete"},
      {"no quantum", with([](auto& c) { c.render_quantum_frames = 0; }),
       "Live session configuration is incomplete"},
      {"mode case", with([](auto& c) { c.initial_chunk_mode = "Chunk64X"; }),
       "Unknown initial chunk mode: Chunk64X"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Zeroed for each row, so text left by an earlier rejection cannot satisfy the comparison.
    char error[128] = {};
    EXPECT_EQ(live_session_create_calibrated(&row.config, error, sizeof error), nullptr);
    EXPECT_EQ(error, row.message);
  }
  // A null configuration gives the same message, cut to fit: 8 bytes hold 7 characters and the
  // terminator. The starting text shows that the buffer really is overwritten.
  char error[8] = "kept";
  EXPECT_EQ(live_session_create_calibrated(nullptr, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "Live se");
  // Covers all the calls above: bad fields, an unknown mode and a null configuration are refused
  // before the separator is constructed even once.
  EXPECT_TRUE(fake_sonarvelle::constructions().empty());
}

// The limits are 0.9 x 8 = 7.2 ms and 0.9 x 16 = 14.4 ms, so both slowed modes fail. chunk16X
// keeps the default cost of 1 ms against a 32 ms window and ends the search.
TEST(SessionCreate, SearchKeepsTheFirstModeThatSustainsRealTime) {
  // 64X windows are 8 ms and 32X windows 16 ms: 9 and 16 ms per call exceed the 0.9 peak.
  Harness h(default_scenario({"cost_ms@chunk64X=9", "cost_ms@chunk32X=16"}));
  ASSERT_EQ(h.create(), "");
  EXPECT_EQ(modes_tried(), (std::vector<std::string>{"chunk64X", "chunk32X", "chunk16X"}));
  // The load and three clones were constructed, yet one instance is left: a rejected mode must not
  // keep its adapter alive.
  EXPECT_EQ(fake_sonarvelle::live_instances(), 1);
  const LiveSessionSnapshot s = h.snapshot();
  EXPECT_STREQ(s.chunk_mode, "chunk16X");
  // The initial mode is the one the session started with after the search, not the chunk64X that
  // was asked for.
  EXPECT_STREQ(s.initial_chunk_mode, "chunk16X");
  const LiveSessionStartupCalibration c = live_session_startup_calibration(h.session());
  EXPECT_EQ(c.warmup_outputs, 2u);
  EXPECT_EQ(c.measured_outputs, 8u);
  EXPECT_EQ(c.passed, 1u);
  EXPECT_DOUBLE_EQ(c.max_process_ms, 1.0);
  EXPECT_DOUBLE_EQ(c.mean_utilization, 1.0 / 32.0);  // 256-frame windows at 8 kHz
}

TEST(SessionCreate, FailuresReportTheLastModeTried) {
  // The search runs from the initial mode towards chunkNormal, and a null mode starts it at the
  // far end. From chunk4X it tries chunk4X, chunk2X and chunkNormal, which with the load makes 4
  // constructions. Even a window of the whole 4096-frame chunk lasts 512 ms at 8 kHz, so
  // cost_ms=1000 is too slow for it.
  struct Row {
    const char* what;
    std::vector<std::string> scenario;
    const char* initial;
    std::string message;
    std::size_t constructions;
  };
  // Constructions: the model's load, then a clone per mode tried.
  const Row rows[] = {
      {"only chunkNormal is tried", default_scenario({"cost_ms=1000"}), "chunkNormal",
       "The selected Separation Profile cannot sustain realtime processing", 2},
      {"last mode cannot load", default_scenario({"cost_ms=1000", "init_error@chunkNormal=bad"}),
       "chunk2X", "Sonarvelle initialization failed: bad", 3},
      {"the model cannot load: no mode is tried", default_scenario({"init_error=bad"}), "chunk4X",
       "Sonarvelle initialization failed: bad", 1},
      {"a mode between cannot load, the last loads but is slow",
       default_scenario({"cost_ms=1000", "init_error@chunk2X=bad"}), "chunk4X",
       "The selected Separation Profile cannot sustain realtime processing", 4},
      {"all seven tried", default_scenario({"cost_ms=1000"}), nullptr,
       "The selected Separation Profile cannot sustain realtime processing", 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new harness per row: the exact counts below hold only if the record of constructions
    // starts over with each scenario.
    Harness h(row.scenario);
    EXPECT_EQ(h.create(row.initial), row.message);
    EXPECT_EQ(fake_sonarvelle::constructions().size(), row.constructions);
    // A failed creation must leave nothing behind, neither the loaded model nor a clone.
    EXPECT_EQ(fake_sonarvelle::live_instances(), 0);
  }
  // This harness only supplies the virtual clock. Its create() would pass its own scenario file,
  // so the config with the missing path is built by hand.
  Harness h;
  const std::string missing = "/nonexistent/marlo.crypt";
  LiveSessionConfig config{"id", 0, missing.c_str(), nullptr, 8000, 2, 64};
  char error[256] = {};
  EXPECT_EQ(live_session_create_calibrated(&config, error, sizeof error), nullptr);
  EXPECT_EQ(std::string(error), "Unable to open Sonarvelle model: " + missing);
}

TEST(SessionCreate, SnapshotCarriesTheAcceptedAdapter) {
  // The backend name is longer than its snapshot field, which keeps 127 characters and the
  // terminator.
  Harness h(default_scenario({"backend=" + std::string(200, 'b'), "ctor_ms=30"}));
  ASSERT_EQ(h.create(), "");
  const LiveSessionSnapshot s = h.snapshot();
  EXPECT_STREQ(s.profile_id, "fake-profile");
  EXPECT_EQ(std::string(s.backend), std::string(127, 'b'));
  EXPECT_STREQ(s.chunk_mode, "chunk64X");
  EXPECT_STREQ(s.last_adaptation_from_chunk_mode, "");
  EXPECT_EQ(s.compatibility, 1u);
  EXPECT_EQ(s.should_stop, 0u);
  EXPECT_EQ(s.failure, 0u);
  EXPECT_STREQ(s.error_code, "");
  EXPECT_EQ(s.diagnostics.input_window_frames, 64u);
  // 64 + 2 x 64 + 25 ms and 5 ms at 8 kHz (calibration took 1 ms, below the 25 ms floor).
  EXPECT_EQ(s.target_delay_frames, 432u);
  // 64 + 128 + 200 + 40 = 432 frames, which at 8 kHz last 54 ms. The processing latency below adds
  // the model's alignment to this.
  EXPECT_DOUBLE_EQ(s.playout_buffer_ms, 54.0);
  EXPECT_DOUBLE_EQ(s.processing_latency_ms, s.model_alignment_ms + 54.0);
  EXPECT_GT(s.model_alignment_ms, 0.0);
  // Constructor 30 ms, 10 calibration outputs (the first is the whole chunk), 3 priming chunks.
  EXPECT_EQ(s.warmup_ms, 30u + 10u + 3u);
  // The upper limit of the monitor policy: windows as short as 8 ms would ask for more samples
  // than the history holds.
  EXPECT_EQ(s.performance_required_samples, 128u);
  EXPECT_EQ(live_session_output_sample_rate(h.session()), 8000u);
  EXPECT_EQ(live_session_failure_trigger(h.session()), 0u);
}

TEST(SessionSizing, MonitorPolicyAndLoopBuffers) {
  struct Policy {
    std::uint32_t rate, steady, required;
  };
  // The rows fit about six seconds of steps, rounded up and held between 4 and 128. 6 x 48000 /
  // 4096 = 70.3 gives 71, steps of 512 would need 563 and get 128, and steps of 96000 would need 3
  // and get 4. A zero rate or step gives 128.
  for (const Policy& p : {Policy{48000, 4096, 71}, Policy{48000, 512, 128}, Policy{48000, 96000, 4},
                          Policy{0, 512, 128}, Policy{48000, 0, 128}}) {
    const LivePerformancePolicy policy = live::session_monitor_policy(p.rate, p.steady);
    EXPECT_EQ(policy.required_samples, p.required) << p.rate << '/' << p.steady;
    EXPECT_EQ(policy.history_capacity, 128u);
    EXPECT_EQ(policy.utilization_threshold, 0.9);
  }
  // 262144 acts as a floor, not as a unit to round to: smaller sizes are raised to it, while
  // 300000 comes back unchanged.
  EXPECT_EQ(live::max_window_frames(4096), 262144u);
  EXPECT_EQ(live::max_window_frames(200000), 262144u);
  EXPECT_EQ(live::max_window_frames(131073), 262144u);
  EXPECT_EQ(live::max_window_frames(300000), 300000u);
  // The window is scaled by the ratio of the rates, but not below its own length, and 2 frames are
  // added: 262144 x 96000 / 48000 + 2 = 524290. At 44100 / 48000 the ratio would shrink it, so the
  // length stays and only the 2 are added. A zero divisor returns the window unchanged.
  EXPECT_EQ(live::native_output_capacity_frames(44100, 48000, 262144), 262146u);
  EXPECT_EQ(live::native_output_capacity_frames(96000, 48000, 262144), 524290u);
  EXPECT_EQ(live::native_output_capacity_frames(44100, 0, 262144), 262144u);
}

// Model at 16 kHz under an 8 kHz capture, so the native rate differs from the capture rate.
TEST(SessionNativeOutput, EnableReportsAndActivation) {
  // A 64-frame model window then covers 32 capture frames, which is why the delay further down is
  // smaller than with equal rates.
  Harness h(default_scenario({"rate=16000"}));
  ASSERT_EQ(h.create(), "");
  LiveSession* s = h.session();
  // Before native output: reports are ignored and the player's counters read 0.
  live_session_report_native_output_peak(s, 0.5f);
  live_session_report_native_output_render_time(s, 99);
  EXPECT_EQ(live_session_native_output_peak(s), 0.0f);
  EXPECT_EQ(live_session_native_render_heartbeat_count(s), 0u);
  EXPECT_EQ(h.snapshot().wet_coverage_valid, 0u);

  LiveNativeStemOutputCallbacks half{nullptr, nullptr, nullptr};
  EXPECT_FALSE(live_session_enable_native_stem_output(s, &half));
  EXPECT_FALSE(live_session_enable_native_stem_output(s, nullptr));
  // Enabled twice on purpose: each success starts a new generation and sends one reset. The first
  // event carries generation 1, so the two refused calls above used up no generation and sent
  // nothing.
  ASSERT_TRUE(h.enable_native());
  ASSERT_TRUE(h.enable_native());
  const auto events = h.events();
  ASSERT_EQ(events.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(events[i].reset);
    EXPECT_EQ(events[i].generation, i + 1u);
    EXPECT_EQ(events[i].rate, 16000u);
    EXPECT_EQ(events[i].channels, 2u);
  }
  EXPECT_EQ(live_session_output_sample_rate(s), 16000u);

  LiveNativeOutputReport report{1, 5000, 900, 100, 777, 1};  // generation 1 is stale now
  live_session_report_native_output_state(s, &report);
  EXPECT_EQ(h.snapshot().diagnostics.rendered_frames, 0u);
  // Only the generation changes, so the same counts that were just dropped are now accepted.
  report.generation = 2;
  live_session_report_native_output_state(s, &report);
  report.last_render_time_ns = 0;  // keeps 777
  live_session_report_native_output_state(s, &report);
  LiveSessionSnapshot snap = h.snapshot();
  EXPECT_EQ(snap.diagnostics.rendered_frames, 900u);
  EXPECT_EQ(snap.diagnostics.wet_frames, 900u);
  EXPECT_EQ(snap.diagnostics.missing_frames, 100u);
  EXPECT_EQ(snap.diagnostics.last_render_time_ns, 777u);
  EXPECT_EQ(snap.wet_coverage_valid, 1u);
  // Coverage is the wet share of all frames due: 900 / (900 + 100).
  EXPECT_DOUBLE_EQ(snap.wet_coverage, 0.9);

  // Windows of 32 capture frames give a delay of 64 + 64 + 200 + 40 = 368 frames; activation
  // needs ceil(368 x 16000 / 8000) = 736 queued output frames.
  EXPECT_EQ(h.snapshot().target_delay_frames, 368u);
  report.queued_frames = 735;
  live_session_report_native_output_state(s, &report);
  EXPECT_EQ(h.snapshot().diagnostics.activation_ready, 0u);
  report.queued_frames = 736;
  live_session_report_native_output_state(s, &report);
  snap = h.snapshot();
  EXPECT_EQ(snap.diagnostics.activation_ready, 1u);
  EXPECT_EQ(snap.ready_for_activation, 1u);

  for (float ignored : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    // Sets a known peak again in each round, so the check shows that a value that is not finite
    // leaves the last peak in place.
    live_session_report_native_output_peak(s, 0.25f);
    live_session_report_native_output_peak(s, ignored);
    EXPECT_EQ(live_session_native_output_peak(s), 0.25f);
  }
  // A negative peak is finite, so it is not ignored like the values above but stored as 0.
  live_session_report_native_output_peak(s, -0.5f);
  EXPECT_EQ(live_session_native_output_peak(s), 0.0f);
  live_session_report_native_output_render_time(s, 0);
  live_session_report_native_output_render_time(s, 1234);
  live_session_report_native_output_render_time(s, 1240);
  // Two, not four: neither the zero time nor the 99 sent before native output was enabled counts
  // as a heartbeat.
  EXPECT_EQ(live_session_native_render_heartbeat_count(s), 2u);
  EXPECT_EQ(h.snapshot().diagnostics.last_render_time_ns, 1240u);
}

TEST(SessionNull, EveryFunctionAcceptsANullSession) {
  const LiveSessionSnapshot s = live_session_snapshot(nullptr);
  const LiveSessionSnapshot zero{};
  // Comparing the whole struct also covers fields added later, without naming them here.
  EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
  const LiveSessionStartupCalibration c = live_session_startup_calibration(nullptr);
  EXPECT_EQ(c.passed, 0u);
  EXPECT_EQ(c.mean_process_ms, 0.0);
  const LiveInferenceOperationState op = live_session_inference_operation_state(nullptr);
  EXPECT_EQ(op.active, 0u);
  EXPECT_EQ(op.inference_count, 0u);
  const float frame[2] = {0.1f, 0.2f};
  EXPECT_EQ(live_session_capture_interleaved_at_time_ns(nullptr, frame, 1, 5), 0u);
  live_session_notify_capture_discontinuity(nullptr);
  // Both callbacks are set, so the refusal below can only come from the null session.
  LiveNativeStemOutputCallbacks callbacks{nullptr, [](void*, uint64_t, uint32_t, uint32_t) {},
                                          [](void*, uint64_t, uint64_t, uint32_t, const float*) {}};
  EXPECT_FALSE(live_session_enable_native_stem_output(nullptr, &callbacks));
  const LiveNativeOutputReport report{1, 1, 1, 1, 1, 1};
  live_session_report_native_output_state(nullptr, &report);
  live_session_report_native_output_peak(nullptr, 1.0f);
  live_session_report_native_output_render_time(nullptr, 1);
  EXPECT_EQ(live_session_native_render_heartbeat_count(nullptr), 0u);
  EXPECT_EQ(live_session_native_output_peak(nullptr), 0.0f);
  EXPECT_EQ(live_session_output_sample_rate(nullptr), 0u);
  EXPECT_EQ(live_session_failure_trigger(nullptr), 0u);
  // Like the report calls above, this returns nothing to check; the test passes by getting past
  // it.
  live_session_destroy(nullptr);
}

}  // namespace
