/*
 * Feeds hand-filled SnapshotSources to make_snapshot and compares the LiveSessionSnapshot it
 * returns with values worked out by hand. One baseline set of sources describes a healthy session
 * with native output. The tests either use it as it is or change a few fields, so a changed result
 * points at the field that was changed. The lead calculation, the text copy and the calibration
 * copy are also called directly. The tests share no mutable state and may run in any order.
 */
#include "session_snapshot.h"

#include <live_boundary.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using live::SnapshotSources;

// Baseline for the snapshot tests: ready through the native output alone, with calibration passed
// and no failure set.
SnapshotSources native_sources() {
  SnapshotSources s;
  s.sample_rate = 48000;
  s.target_delay_frames = 4800;
  s.native_output_enabled = true;
  s.native_output_sample_rate = 44100;
  // Exactly the lead: 4800 x 44100 / 48000 = 4410, so a single frame less would make the session
  // not ready.
  s.native_queued_frames = 4410;
  s.native_rendered_frames = 900;
  s.native_missing_frames = 100;
  s.native_last_render_time_ns = 77;
  s.startup_calibration_passed = true;
  s.model_alignment_ms = 70.0;
  // The core says no while the native queue says yes, so a ready snapshot shows which of the two
  // decided.
  s.core.activation_ready = 0;
  return s;
}

TEST(SessionSnapshot, NativeLeadIsTheDelayAtTheOutputRateRoundedUp) {
  EXPECT_EQ(live::native_lead_frames(4800, 48000, 44100), 4410u);
  EXPECT_EQ(live::native_lead_frames(4801, 48000, 44100), 4411u);  // 4410.91875 rounds up
  // The product is 2^64 - 2^33 + 1, which still fits in 64 bits, and dividing by a rate of 1
  // leaves it unchanged.
  EXPECT_EQ(live::native_lead_frames(UINT32_MAX, 1, UINT32_MAX),
            uint64_t{UINT32_MAX} * UINT32_MAX);  // no 64-bit overflow
  EXPECT_EQ(live::native_lead_frames(4800, 0, 44100), 0u);

  // The limit is inclusive: 4409 queued frames are one short of the lead of 4410, and 4410 are
  // enough.
  EXPECT_FALSE(live::native_activation_ready(4409, 4800, 48000, 44100));
  EXPECT_TRUE(live::native_activation_ready(4410, 4800, 48000, 44100));
  // Without a rate or a delay nothing is ever ready, however much is queued.
  EXPECT_FALSE(live::native_activation_ready(UINT64_MAX, 0, 48000, 44100));
  EXPECT_FALSE(live::native_activation_ready(UINT64_MAX, 4800, 0, 44100));
  EXPECT_FALSE(live::native_activation_ready(UINT64_MAX, 4800, 48000, 0));
}

TEST(SessionSnapshot, NativeOutputStandsInForTheRenderSide) {
  const LiveSessionSnapshot snap = live::make_snapshot(native_sources());
  const LiveSessionDiagnostics& d = snap.diagnostics;
  EXPECT_EQ(d.rendered_frames, 900u);
  EXPECT_EQ(d.wet_frames, 900u);
  EXPECT_EQ(d.missing_frames, 100u);
  EXPECT_EQ(d.last_render_time_ns, 77u);
  EXPECT_EQ(d.activation_ready, 1u) << "4,410 queued frames meet the lead";
  EXPECT_EQ(snap.ready_for_activation, 1u);
  EXPECT_EQ(snap.wet_coverage_valid, 1u);
  // 900 rendered / (900 rendered + 100 missing) = 0.9.
  EXPECT_DOUBLE_EQ(snap.wet_coverage, 0.9);
  EXPECT_DOUBLE_EQ(snap.playout_buffer_ms, 100.0);
  // 100 ms of playout buffer (4800 frames at 48 kHz) plus 70 ms of model alignment.
  EXPECT_DOUBLE_EQ(snap.processing_latency_ms, 170.0);
  EXPECT_EQ(snap.compatibility, 1u);
  EXPECT_EQ(d.late_wet_frames + d.latency_measurements, 0u);
  EXPECT_EQ(snap.incompatible_checks, 0u);
}

TEST(SessionSnapshot, WithoutNativeOutputTheCoreDecides) {
  SnapshotSources s = native_sources();
  // The native counters keep their baseline values here, so the zeros expected below prove that
  // they are ignored, not that they were empty.
  s.native_output_enabled = false;
  s.core.activation_ready = 1;
  s.core.captured_frames = 12;
  s.core.queued_input_frames = 3;
  const LiveSessionSnapshot snap = live::make_snapshot(s);
  EXPECT_EQ(snap.diagnostics.rendered_frames + snap.diagnostics.wet_frames +
                snap.diagnostics.missing_frames + snap.diagnostics.last_render_time_ns,
            0u);
  EXPECT_EQ(snap.wet_coverage_valid, 0u);
  EXPECT_EQ(snap.wet_coverage, 0.0);
  EXPECT_EQ(snap.diagnostics.activation_ready, 1u);
  EXPECT_EQ(snap.diagnostics.captured_frames, 12u);
  EXPECT_EQ(snap.diagnostics.queued_input_frames, 3u);
}

TEST(SessionSnapshot, ReadinessNeedsNoAdaptationNoFailureAndAPassedCalibration) {
  struct Case {
    const char* what;
    bool adapting;
    uint32_t failure;
    bool passed;
    uint32_t ready, coverage_valid, should_stop, compatibility;
  };
  // Adapting withdraws both readiness and coverage, while a failure or an unpassed calibration
  // withdraws readiness alone. Only the two failures ask for a stop, and only the unpassed
  // calibration moves compatibility from 1 to 2.
  const Case cases[] = {
      {"running", false, LiveSessionFailurePhaseNone, true, 1, 1, 0, 1},
      {"adapting", true, LiveSessionFailurePhaseNone, true, 0, 0, 0, 1},
      {"inference failure", false, LiveSessionFailurePhaseInference, true, 0, 1, 1, 1},
      {"incompatible", false, LiveSessionFailurePhasePerformanceIncompatible, true, 0, 1, 1, 1},
      {"calibration not passed", false, LiveSessionFailurePhaseNone, false, 0, 1, 0, 2},
  };
  for (const auto& c : cases) {
    SnapshotSources s = native_sources();
    s.adapting = c.adapting;
    s.failure_phase = c.failure;
    s.startup_calibration_passed = c.passed;
    const LiveSessionSnapshot snap = live::make_snapshot(s);
    EXPECT_EQ(snap.ready_for_activation, c.ready) << c.what;
    EXPECT_EQ(snap.wet_coverage_valid, c.coverage_valid) << c.what;
    EXPECT_EQ(snap.should_stop, c.should_stop) << c.what;
    EXPECT_EQ(snap.failure, c.failure) << c.what;
    EXPECT_EQ(snap.is_adapting, c.adapting ? 1u : 0u) << c.what;
    EXPECT_EQ(snap.compatibility, c.compatibility) << c.what;
    // The sources still hold 900 rendered and 100 missing frames, so an invalid coverage must be
    // forced to 0 instead of showing 0.9.
    if (!c.coverage_valid) {
      EXPECT_EQ(snap.wet_coverage, 0.0) << c.what;
    }
  }
}

TEST(SessionSnapshot, TextFieldsKeepSizeMinusOneBytes) {
  LiveSessionSnapshot snap = live::make_snapshot(native_sources());
  EXPECT_EQ(snap.backend[0], '\0');
  const std::string long_backend(200, 'b');
  live::copy_text(snap.backend, long_backend);
  // 127 characters and the terminating NUL fill the field; the other 73 of the 200 are dropped.
  EXPECT_EQ(std::strlen(snap.backend), 127u);
  EXPECT_EQ(std::string(snap.backend), long_backend.substr(0, 127));
  live::copy_text(snap.error_code, "inference_failed");
  EXPECT_STREQ(snap.error_code, "inference_failed");
}

TEST(SessionSnapshot, StartupCalibrationCopiesTheSummaryWithoutItsProducedCount) {
  // Apart from the passed flag, each value is distinct, so two swapped fields would fail a check.
  // The third value, 10, is the produced count, which has no counterpart in the result.
  const SonarvelleCalibrationSummary summary{2, 8, 10, 1, 1.5, 2.5, 0.3, 0.6};
  const LiveSessionStartupCalibration c = live::startup_calibration_from(summary);
  EXPECT_EQ(c.warmup_outputs, 2u);
  EXPECT_EQ(c.measured_outputs, 8u);
  EXPECT_EQ(c.passed, 1u);
  EXPECT_EQ(c.mean_process_ms, 1.5);
  EXPECT_EQ(c.max_process_ms, 2.5);
  EXPECT_EQ(c.mean_utilization, 0.3);
  EXPECT_EQ(c.max_utilization, 0.6);
}

}  // namespace
