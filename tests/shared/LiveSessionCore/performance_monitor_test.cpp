/*
 * Feeds a performance monitor hand-picked inference times and compares its snapshot with figures
 * worked out by hand. Each record is an inference time plus the rate and frame count of the audio
 * it covered. The snapshot reports the 99th percentile both as time and as a share of that audio's
 * duration, beside the budget and sample counts set by the policy. Tests build fresh monitors, so
 * no history passes between them, and nearly all records use the same 10 ms window to keep the
 * arithmetic simple.
 */
#include <MarloLiveCore.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

struct MonitorDeleter {
  void operator()(LivePerformanceMonitor* m) const { live_performance_monitor_destroy(m); }
};
using MonitorPtr = std::unique_ptr<LivePerformanceMonitor, MonitorDeleter>;

// A null policy selects the defaults the tests rely on: 128 required samples, capacity 128 and a
// threshold of 0.9. The check is an EXPECT because ASSERT cannot be used in a function that
// returns a value.
MonitorPtr make_monitor(const LivePerformancePolicy* policy = nullptr) {
  MonitorPtr m(live_performance_monitor_create(policy));
  EXPECT_NE(m, nullptr);
  return m;
}

// 480 frames at 48 kHz: 10 ms of audio, so 1 ms of inference is 10 %.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrames = 480;

// On a 10 ms window one percent is 0.1 ms, so 300 percent is recorded as 30 ms.
void record_percent(LivePerformanceMonitor* m, int percent, int times = 1) {
  for (int i = 0; i < times; ++i) live_performance_monitor_record(m, percent / 10.0, kRate, kFrames);
}

TEST(PerformanceMonitor, UtilisationIsRoundedUpIntoPercentBinsUpTo400) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double ms;
    uint32_t rate;
    uint32_t frames;
    double p99_utilization;
  };
  // 9.001 ms is 90.01 %, which rounds up to bin 91. A finite negative time counts as 0, but
  // negative infinity lands in the top bin like every other non-finite time. So does a zero rate
  // or frame count, which leaves no audio duration to divide by.
  const Case cases[] = {
      {9.0, kRate, kFrames, 0.90},
      {9.001, kRate, kFrames, 0.91},
      {0.0, kRate, kFrames, 0.00},
      {-5.0, kRate, kFrames, 0.00},
      {39.99, kRate, kFrames, 4.00},
      {1000.0, kRate, kFrames, 4.00},
      {1e308, kRate, 1, 4.00},  // beyond every integer type before clamping
      {nan, kRate, kFrames, 4.00},
      {inf, kRate, kFrames, 4.00},
      {-inf, kRate, kFrames, 4.00},
      {1.0, 0, kFrames, 4.00},
      {1.0, kRate, 0, 4.00},
  };
  for (const auto& c : cases) {
    auto m = make_monitor();
    live_performance_monitor_record(m.get(), c.ms, c.rate, c.frames);
    const LivePerformanceSnapshot s = live_performance_monitor_snapshot(m.get());
    EXPECT_EQ(s.samples, 1u);
    EXPECT_DOUBLE_EQ(s.p99_utilization, c.p99_utilization) << c.ms << " ms, rate " << c.rate;
  }
}

TEST(PerformanceMonitor, P99UtilisationIsTheBinWhereTheRunningCountReachesTheTarget) {
  struct Case {
    int high_samples;
    double expected;
  };
  // 128 samples: target ceil(126.72) = 127.
  for (const Case c : {Case{1, 0.50}, Case{2, 3.00}}) {
    // With one high sample, bin 50 holds 127 and meets the target. With two it holds 126, so the
    // count has to run on to bin 300.
    auto m = make_monitor();
    record_percent(m.get(), 50, 128 - c.high_samples);
    record_percent(m.get(), 300, c.high_samples);
    EXPECT_DOUBLE_EQ(live_performance_monitor_snapshot(m.get()).p99_utilization, c.expected)
        << c.high_samples;
  }
  // One sample: the target is at least 1.
  auto one = make_monitor();
  record_percent(one.get(), 70);
  EXPECT_DOUBLE_EQ(live_performance_monitor_snapshot(one.get()).p99_utilization, 0.70);
}

TEST(PerformanceMonitor, OldSamplesLeaveBothHistories) {
  auto m = make_monitor();  // capacity 128
  // 200 records pass through 128 slots, so the last 128 displace all 72 slow ones. Had those
  // stayed, the results would be 3.00 and 30 ms.
  record_percent(m.get(), 300, 72);
  record_percent(m.get(), 50, 128);
  const LivePerformanceSnapshot s = live_performance_monitor_snapshot(m.get());
  EXPECT_EQ(s.samples, 128u);
  EXPECT_DOUBLE_EQ(s.p99_utilization, 0.50);
  EXPECT_DOUBLE_EQ(s.p99_ms, 5.0);
}

TEST(PerformanceMonitor, P99TimeSkipsNonFiniteAndNegativeSamples) {
  auto m = make_monitor();
  for (int i = 1; i <= 9; ++i) live_performance_monitor_record(m.get(), i, kRate, kFrames);
  live_performance_monitor_record(m.get(), std::nan(""), kRate, kFrames);
  live_performance_monitor_record(m.get(), -1.0, kRate, kFrames);
  // 9 kept: k = ceil(8.91) = 9, the largest.
  EXPECT_DOUBLE_EQ(live_performance_monitor_snapshot(m.get()).p99_ms, 9.0);

  auto hundred = make_monitor();
  // Recorded in descending order, so the 99th value must be found by size: k = ceil(99) = 99 gives
  // 99 ms, while the 99th to arrive was 2 ms.
  for (int i = 100; i >= 1; --i) live_performance_monitor_record(hundred.get(), i, kRate, kFrames);
  EXPECT_DOUBLE_EQ(live_performance_monitor_snapshot(hundred.get()).p99_ms, 99.0);

  auto none = make_monitor();
  live_performance_monitor_record(none.get(), std::nan(""), kRate, kFrames);
  EXPECT_EQ(live_performance_monitor_snapshot(none.get()).p99_ms, 0.0);
}

TEST(PerformanceMonitor, PolicyRulesDecideCapacityRequiredSamplesAndBudget) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    LivePerformancePolicy policy;
    uint32_t required;
    uint32_t kept;  // after 300 samples
    double budget_ms;
  };
  // The budget is the threshold times 10 ms, and a zero, negative or NaN threshold falls back to
  // 0.9. Capacity is never below the required count, so 16 becomes 64.
  const Case cases[] = {
      {"zeros take the defaults", {0, 0, 0.0}, 128, 128, 9.0},
      {"capacity below required", {64, 16, 0.5}, 64, 64, 5.0},
      {"capacity 0 follows a larger required", {200, 0, 1.0}, 200, 200, 10.0},
      {"explicit capacity", {4, 10, -1.0}, 4, 10, 9.0},
      {"non-finite threshold", {128, 128, nan}, 128, 128, 9.0},
  };
  for (const auto& c : cases) {
    auto m = make_monitor(&c.policy);
    // 300 records exceed the largest capacity here, 200, so the sample count shows the capacity
    // itself.
    record_percent(m.get(), 10, 300);
    const LivePerformanceSnapshot s = live_performance_monitor_snapshot(m.get());
    EXPECT_EQ(s.required_samples, c.required) << c.what;
    EXPECT_EQ(s.samples, c.kept) << c.what;
    EXPECT_DOUBLE_EQ(s.budget_ms, c.budget_ms) << c.what;
    EXPECT_EQ(s.window_frames, kFrames) << c.what;
  }
}

TEST(PerformanceMonitor, ResetEmptiesTheHistoryAndAppliesTheNewPolicy) {
  auto m = make_monitor();
  const LivePerformanceSnapshot empty = live_performance_monitor_snapshot(m.get());
  EXPECT_EQ(empty.samples, 0u);
  EXPECT_EQ(empty.p99_ms, 0.0);
  EXPECT_EQ(empty.p99_utilization, 0.0);
  // The budget needs a window's duration, so it stays 0 until something is recorded; the required
  // count comes from the policy alone.
  EXPECT_EQ(empty.budget_ms, 0.0);
  EXPECT_EQ(empty.required_samples, 128u);

  record_percent(m.get(), 300, 20);
  const LivePerformancePolicy policy{8, 8, 0.9};
  live_performance_monitor_reset(m.get(), &policy);
  LivePerformanceSnapshot s = live_performance_monitor_snapshot(m.get());
  EXPECT_EQ(s.samples, 0u);
  EXPECT_EQ(s.window_frames, 0u);
  EXPECT_EQ(s.budget_ms, 0.0);
  EXPECT_EQ(s.required_samples, 8u);

  record_percent(m.get(), 40, 20);
  s = live_performance_monitor_snapshot(m.get());
  EXPECT_EQ(s.samples, 8u);
  EXPECT_DOUBLE_EQ(s.p99_utilization, 0.40) << "the old bins were cleared";

  // A null policy on reset brings back the defaults instead of keeping the previous 8.
  live_performance_monitor_reset(m.get(), nullptr);
  EXPECT_EQ(live_performance_monitor_snapshot(m.get()).required_samples, 128u);
}

TEST(PerformanceMonitor, NullMonitorIsHarmless) {
  live_performance_monitor_record(nullptr, 1.0, kRate, kFrames);
  live_performance_monitor_reset(nullptr, nullptr);
  live_performance_monitor_destroy(nullptr);
  const LivePerformanceSnapshot s = live_performance_monitor_snapshot(nullptr);
  // Even the required count is 0 here, unlike an empty monitor, which reports 128.
  EXPECT_EQ(s.samples + s.required_samples + s.window_frames, 0u);
  EXPECT_EQ(s.p99_ms + s.p99_utilization + s.budget_ms, 0.0);
}

}  // namespace
