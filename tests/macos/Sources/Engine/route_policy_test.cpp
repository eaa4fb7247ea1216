// The engine's pure rules, one table each: thresholds at their boundaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Engine/LiveRoutePolicy.h"

namespace marlo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace rules = LiveEngineRules;

// One second in nanoseconds, the unit of the plain integer times in these tests.
constexpr std::uint64_t kS = 1'000'000'000;

TEST(LiveRoutePolicy, MissingOutputTimeoutFollowsTheLatencyEstimateWithinItsBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double latencyMs;
    bool attempted;
    std::uint64_t timeoutNs;
  };
  // The estimate is capped at 30 s, 2 s are added, and the result is never below 3 s. For example,
  // 1234.5678 ms is 1,234,567,800 ns and gives 3,234,567,800. Infinity is treated as no estimate
  // and gets 3 s, not the 32 s of the cap.
  const Case cases[] = {
      {500, false, 3 * kS},          // 2.5 s is below the floor
      {4000, false, 6 * kS},         // 4 s + 2 s
      {60000, false, 32 * kS},       // capped at 30 s, + 2 s
      {1000.0000005, false, 3 * kS},  // truncated to whole ns: 3,000,000,000
      {1234.5678, false, 3'234'567'800},
      {nan, false, 3 * kS},
      {inf, false, 3 * kS},
      {0, false, 3 * kS},
      {-5, false, 3 * kS},
      {4000, true, 3 * kS},  // after one recovery: a flat 3 s
  };
  for (const Case& c : cases)
    EXPECT_EQ(LiveRoutePolicy::sourceOutputTimeoutNs(c.latencyMs, c.attempted), c.timeoutNs)
        << c.latencyMs << " attempted " << c.attempted;
}

TEST(LiveRouteWatchdog, OnlyRecoveriesOfTheLast30SecondsCount) {
  const std::vector<std::uint64_t> times{100 * kS, 110 * kS, 120 * kS};
  EXPECT_THAT(LiveRouteWatchdog::recentOutputStarvationRecoveryTimes(times, 125 * kS),
              ElementsAre(100 * kS, 110 * kS, 120 * kS));
  // At 131 s the recovery at 100 s is 31 s old and drops out, while the one at 110 s is 21 s old
  // and stays.
  EXPECT_THAT(LiveRouteWatchdog::recentOutputStarvationRecoveryTimes(times, 131 * kS), ElementsAre(110 * kS, 120 * kS));
  EXPECT_THAT(LiveRouteWatchdog::recentOutputStarvationRecoveryTimes(times, 130 * kS), ElementsAre(110 * kS, 120 * kS))
      << "exactly 30 s no longer counts";
  EXPECT_THAT(LiveRouteWatchdog::recentOutputStarvationRecoveryTimes(times, 105 * kS), ElementsAre(100 * kS))
      << "times later than now do not count";
  // Full restarts have the same edge: at 31 s the restart at 1 s is exactly 30 s old and dropped,
  // at 30 s it is 29 s old and kept.
  EXPECT_THAT(rules::recentFullRestarts({1s, 10s, 20s}, 31s), ElementsAre(10s, 20s));
  EXPECT_THAT(rules::recentFullRestarts({1s, 10s, 20s}, 30s), ElementsAre(1s, 10s, 20s));
}

// Converts a device buffer to frames at 44,100 Hz, rounding up and never going below 1: 512 ×
// 44,100 / 48,000 = 470.4 becomes 471. A zero rate gives no value instead of a division by zero.
TEST(LiveEngineRules, RenderQuantumInCaptureFrames) {
  EXPECT_EQ(rules::renderQuantumFrames(512, 48'000), 471u);  // 470.4 rounded up
  // Equal rates must leave the count alone; rounding up may not turn an exact 441 into 442.
  EXPECT_EQ(rules::renderQuantumFrames(441, 44'100), 441u);
  EXPECT_EQ(rules::renderQuantumFrames(0, 48'000), 1u);
  EXPECT_EQ(rules::renderQuantumFrames(1, 96'000), 1u);
  EXPECT_EQ(rules::renderQuantumFrames(97'391, 1), 4'294'943'100u) << "the largest that fits 32 bits";
  // One frame more gives 97,392 × 44,100 = 4,294,987,200, past the 32-bit limit of 4,294,967,295.
  // The answer is then empty, not a wrapped small number.
  EXPECT_EQ(rules::renderQuantumFrames(97'392, 1), std::nullopt) << "beyond 32 bits";
  EXPECT_EQ(rules::renderQuantumFrames(512, 0), std::nullopt);
}

TEST(LiveEngineRules, SourceActivityWindowCoversFourDeviceCyclesAndNeverLessThan100Ms) {
  const auto device = [](std::uint32_t bufferFrames, std::uint32_t rate) {
    OutputDeviceDescriptor d;
    d.bufferFrames = bufferFrames;
    d.sampleRate = rate;
    return d;
  };
  struct Case {
    std::uint32_t bufferFrames;
    std::uint32_t rate;
    std::uint64_t windowNs;
  };
  // The window is 4 × frames / rate, but at least 100 ms: 4 × 2048 / 48,000 s is 170,666,666 ns.
  // The largest case comes to about 1.7 × 10^19 ns, which fits an unsigned 64-bit integer but not
  // a signed one, so the type of the intermediate values matters.
  const Case cases[] = {
      {480, 48'000, 100'000'000},         // a 10 ms cycle: 100 ms as ever
      {1024, 48'000, 100'000'000},        // four 21.3 ms cycles are still less
      {1200, 48'000, 100'000'000},        // exactly 100 ms
      {2048, 48'000, 170'666'666},        // four 42.7 ms cycles, truncated to whole ns
      {2048, 44'100, 185'759'637},
      {0xFFFF'FFFF, 1, 17'179'869'180'000'000'000ULL},  // the largest cycle of all: no overflow
      {2048, 0, 100'000'000},             // no rate: no cycle
  };
  for (const Case& c : cases)
    EXPECT_EQ(rules::sourceActivityWindowNs(device(c.bufferFrames, c.rate)), c.windowNs) << c.bufferFrames << " @ " << c.rate;
}

TEST(LiveEngineRules, HeartbeatStallsOnlyWithARunningPlayerAndMoreThanTwoSeconds) {
  const std::uint64_t now = 100 * kS;
  struct Case {
    bool playerStarted;
    std::uint64_t lastRender;
    bool stalled;
  };
  // A last render of 0 means none so far, not one very long ago. A time later than now needs its
  // own guard, because the unsigned difference would wrap to a huge age and look like a stall.
  const Case cases[] = {
      {true, 0, false},                  // nothing rendered yet
      {true, now, false},                // equal
      {true, now + 5, false},            // later than now
      {true, now - 2 * kS, false},       // exactly 2 s
      {true, now - 2 * kS - 1, true},    // 2 s + 1 ns
      {false, now - 10 * kS, false},     // player stopped
  };
  for (const Case& c : cases)
    EXPECT_EQ(rules::isRenderHeartbeatStalled(c.playerStarted, c.lastRender, now), c.stalled)
        << "started " << c.playerStarted << " last " << c.lastRender;
  // Here the limit itself counts, unlike the heartbeat's: exactly 30,000 ms is stuck. With a first
  // argument of 0 even 90,000 ms is not.
  EXPECT_TRUE(rules::isInferenceStuck(1, 30'000.0));
  EXPECT_FALSE(rules::isInferenceStuck(1, 29'999.9));
  EXPECT_FALSE(rules::isInferenceStuck(0, 90'000.0));
}

TEST(LiveEngineRules, ACoreStopMapsToItsFailure) {
  using T = LiveRealtimeCapacityFailureTrigger;
  struct Case {
    std::uint32_t failure;
    std::uint32_t trigger;
    std::string errorCode;
    std::string error;
    rules::CoreStopFailure expected;
  };
  // Three inputs act separately. The failure number picks the code: 2 is performance, 1 is
  // inference, 0 and 7 are unknown. The error code text picks the operation: a failure of 1 with
  // "performance_incompatible" still reports "monitor-reliability". The trigger survives only for
  // failure 2, where values outside 1 to 4 become unknown; the other failures carry none. An empty
  // error text gets the stock sentence.
  const Case cases[] = {
      {2, 1, "performance_incompatible", "too slow",
       {LiveFailureCode::performanceIncompatible, "too slow", "monitor-reliability", T::deadlineMisses}},
      {2, 2, "performance_incompatible", "", {LiveFailureCode::performanceIncompatible,
       "Shared Live session stopped during processing", "monitor-reliability", T::growingBacklog}},
      {2, 3, "x", "m", {LiveFailureCode::performanceIncompatible, "m", "run-inference", T::missingOutput}},
      {2, 4, "x", "m", {LiveFailureCode::performanceIncompatible, "m", "run-inference", T::sustainedP99}},
      {2, 0, "x", "m", {LiveFailureCode::performanceIncompatible, "m", "run-inference", T::unknown}},
      {2, 5, "x", "m", {LiveFailureCode::performanceIncompatible, "m", "run-inference", T::unknown}},
      {1, 1, "inference_failed", "boom", {LiveFailureCode::inference, "boom", "run-inference", std::nullopt}},
      {1, 2, "performance_incompatible", "boom",
       {LiveFailureCode::inference, "boom", "monitor-reliability", std::nullopt}},
      {0, 1, "", "", {LiveFailureCode::unknown, "Shared Live session stopped during processing", "run-inference",
                      std::nullopt}},
      {7, 0, "", "e", {LiveFailureCode::unknown, "e", "run-inference", std::nullopt}},
  };
  for (const Case& c : cases) {
    SharedLiveSessionSnapshot s;
    s.failure = c.failure;
    s.failureTrigger = c.trigger;
    s.errorCode = c.errorCode;
    s.error = c.error;
    EXPECT_EQ(rules::coreStopFailure(s), c.expected) << "failure " << c.failure << " trigger " << c.trigger;
  }
}

TEST(LiveEngineRules, OutputModeLatencyAndDurations) {
  OutputDeviceDescriptor d{1, "uid", "Speakers", 48'000, 512, 2400, 0};
  EXPECT_EQ(rules::outputMode(d), "follow-system") << "2,400 frames at 48 kHz is exactly 50 ms";
  // One frame over 50 ms is enough, so the limit itself still counts as a wired device.
  d.deviceLatencyFrames = 2401;
  EXPECT_EQ(rules::outputMode(d), "bluetooth");
  // Far below the limit, so that in the loop only the name can decide; it is matched anywhere in
  // the text and in any letter case.
  d.deviceLatencyFrames = 10;
  for (const char* name : {"AirPods Pro", "my airpods", "AIRPODS Max"}) {
    d.name = name;
    EXPECT_EQ(rules::outputMode(d), "bluetooth") << name;
  }

  const OutputDeviceDescriptor frames{1, "u", "n", 48'000, 480, 96, 24};
  // With no reported latency the frame counts are added up: 480 + 96 + 24 = 600 frames, at 48 per
  // ms, is 12.5 ms.
  EXPECT_DOUBLE_EQ(rules::deviceLatencyMs(0.0, frames), 12.5);
  // A positive latency, given in seconds, replaces the sum of frames instead of adding to it; a
  // negative one below is ignored like zero.
  EXPECT_DOUBLE_EQ(rules::deviceLatencyMs(0.0123, frames), 12.3);
  EXPECT_DOUBLE_EQ(rules::deviceLatencyMs(-1.0, frames), 12.5);

  // Truncated, not rounded: 1,234,567,890 ns is 1234.57 ms and gives 1234.
  EXPECT_EQ(rules::durationMilliseconds(5 * kS, 5 * kS + 1'234'567'890), 1234);
  // The end lies before the start, where a plain unsigned subtraction would wrap to an enormous
  // duration.
  EXPECT_EQ(rules::durationMilliseconds(5 * kS, 4 * kS), 0) << "clock skew";
}

TEST(LiveEngineRules, ChunkAdaptationNeedsKnownModesAndReason) {
  SharedLiveSessionSnapshot s;
  s.lastAdaptationFromChunkMode = "chunk32X";
  s.lastAdaptationToChunkMode = "chunk16X";
  s.lastAdaptationReason = 1;
  s.lastAdaptationInferenceP99Ms = 41.5;
  const auto a = rules::chunkAdaptation(s);
  // Fatal when empty, since the next check dereferences it.
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (LiveChunkAdaptation{LiveChunkMode::chunk32X, LiveChunkMode::chunk16X,
                                     LiveChunkAdaptationReason::performance, 41.5, std::nullopt}));
  // An unknown reason discards the whole adaptation, although both modes are still valid.
  s.lastAdaptationReason = 4;
  EXPECT_FALSE(rules::chunkAdaptation(s));
  s.lastAdaptationReason = 2;
  // Differs from the accepted name by its capital letter alone, and no adaptation is reported for
  // it.
  s.lastAdaptationToChunkMode = "Chunk16X";
  EXPECT_FALSE(rules::chunkAdaptation(s));
}

}  // namespace
}  // namespace marlo
