// Racing starts perform one reporter start (under the facade's lock) and one launch breadcrumb;
// racing finishes end a transaction once; captures from several threads all arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "Support/LiveTelemetry.h"
#include "crashreporter/recording_reporter.h"

namespace marlo {
namespace {

LiveHardwareProfile fixedProfile() { return LiveHardwareProfile{"x86_64", "intel", "core_i7", 8, 16}; }

foundation::Dictionary completeInfo() {
  return {
      {"CrashReportingEndpoint", "https://key@127.0.0.1:9/api/1/store"},
      {"CFBundleIdentifier", "com.marlo.live"},
      {"CFBundleShortVersionString", "1.4.0"},
      {"CFBundleVersion", "212"},
  };
}

// Releases every thread at once so they meet at the contested call.
class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  void arriveAndWait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

TEST(LiveTelemetryConcurrency, RacingStartsStartOnceUnderTheLock) {
  constexpr int kThreads = 8;
  const auto info = completeInfo();
  for (int round = 0; round < 20; ++round) {
    crashreporter::RecordingReporter reporter;
    LiveTelemetry telemetry(reporter, &fixedProfile);
    // While the reporter starts, the facade's lock is held: a reader of the flag cannot get in
    // until the start is over, and then sees it set.
    std::future<bool> probe;
    reporter.setStartHook([&] {
      probe = std::async(std::launch::async, [&] { return telemetry.isStarted(); });
      EXPECT_EQ(probe.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    });
    StartLine line(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        line.arriveAndWait();
        telemetry.start(&info);
      });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(probe.valid());
    EXPECT_TRUE(probe.get());
    EXPECT_EQ(reporter.starts().size(), 1u);
    EXPECT_EQ(reporter.breadcrumbs().size(), 1u);
    EXPECT_EQ(reporter.tags().size(), 8u);
  }
}

TEST(LiveTelemetryConcurrency, RacingFinishesFinishOnce) {
  crashreporter::RecordingReporter reporter;
  LiveTelemetry telemetry(reporter, &fixedProfile);
  const auto info = completeInfo();
  telemetry.start(&info);
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    auto transaction = telemetry.startTransaction("Start Live Separation", "live.start");
    ASSERT_NE(transaction, nullptr);
    StartLine line(2);
    std::thread a([&] {
      line.arriveAndWait();
      transaction->finish();
    });
    std::thread b([&] {
      line.arriveAndWait();
      transaction->finish();
    });
    a.join();
    b.join();
  }
  const auto transactions = reporter.transactions();
  ASSERT_EQ(transactions.size(), static_cast<std::size_t>(kRounds));
  for (const auto& t : transactions) EXPECT_EQ(t.finishCount, 1);
}

TEST(LiveTelemetryConcurrency, CallsFromManyThreadsWhileStarting) {
  crashreporter::RecordingReporter reporter;
  LiveTelemetry telemetry(reporter, &fixedProfile);
  const auto info = completeInfo();
  constexpr int kThreads = 6, kCalls = 200;
  StartLine line(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      line.arriveAndWait();
      LiveSnapshot snapshot;
      snapshot.modelID = "medium";
      for (int n = 0; n < kCalls; ++n) {
        telemetry.addBreadcrumb("engine.lifecycle", "tick", {{"operation", std::to_string(i)}});
        telemetry.updateEngineContext(snapshot);
        if (auto t = telemetry.startTransaction("Rebuild system audio route", "live.route.rebuild")) t->finish();
      }
    });
  line.arriveAndWait();
  telemetry.start(&info);
  for (auto& t : threads) t.join();
  // Whatever came before the start was dropped; everything after it arrived whole.
  for (const auto& t : reporter.transactions()) EXPECT_EQ(t.finishCount, 1);
  for (const auto& b : reporter.breadcrumbs()) EXPECT_EQ(b.data.size(), 1u);
  EXPECT_EQ(reporter.starts().size(), 1u);
}

}  // namespace
}  // namespace marlo
