// Threads capture, add breadcrumbs and set tags while flush and close run (fake transport, for
// ThreadSanitizer); spans of the recording fake finish once however many threads race.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "crashreporter/recording_reporter.h"
#include "reporter_fixture.h"

namespace {

class FakeTransport final : public net::Transport {
 public:
  net::Result perform(const net::Request& request) override {
    std::this_thread::yield();
    std::lock_guard lock(mutex_);
    if (closedAfter_) ++callsAfterClose_;
    ++calls_;
    const bool accepted = calls_ % 5 != 0;  // some retries too
    // Only an accepted event counts as delivered: one answered 503 stays in the outbox, and a
    // close that comes before its retry (soon on a quiet machine, late on a busy one) leaves it
    // there.
    if (accepted) ids_.insert(nlohmann::json::parse(request.body)["event_id"].get<std::string>());
    net::Result r;
    r.response = net::Response{accepted ? 200L : 503L, {}, {}};
    return r;
  }
  void markClosed() {
    std::lock_guard lock(mutex_);
    closedAfter_ = true;
  }
  std::size_t callsAfterClose() {
    std::lock_guard lock(mutex_);
    return callsAfterClose_;
  }
  std::set<std::string> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
  std::size_t calls_ = 0, callsAfterClose_ = 0;
  bool closedAfter_ = false;
};

}  // namespace

TEST(ReporterConcurrency, CaptureBreadcrumbsAndTagsRaceFlushAndClose) {
  ReporterFolders folders;
  auto transport = std::make_shared<FakeTransport>();
  auto setup = folders.setup(transport);
  setup.initialBackoff = std::chrono::milliseconds(1);
  auto options = ReporterFolders::options("https://127.0.0.1:9/store");
  options.maxCachedReports = 1000;  // nothing pruned, so every event can be accounted for
  setup.maxQueuedEvents = 1000;
  crashreporter::Reporter reporter(setup);
  reporter.start(options);
  ASSERT_TRUE(reporter.isActive());

  std::atomic<bool> go{false};
  std::mutex capturedMutex;
  std::set<std::string> captured;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 60; ++i) {
        switch (t % 3) {
          case 0:
            if (auto id = reporter.captureMessage("m" + std::to_string(i), crashreporter::Level::error, {"f"}, "ctx",
                                                  {{"i", std::to_string(i)}});
                !id.empty()) {
              std::lock_guard lock(capturedMutex);
              captured.insert(id);
            }
            break;
          case 1:
            reporter.addBreadcrumb(crashreporter::Level::info, "engine.route", "b", {{"i", std::to_string(i)}});
            break;
          default:
            reporter.setTag("live_phase", std::to_string(i));
            reporter.setContext("live_engine", {{"i", std::to_string(i)}});
            reporter.startTransaction("t", "live.start")->finish();
        }
      }
    });
  }
  go.store(true);
  for (int i = 0; i < 5; ++i) reporter.flush(std::chrono::milliseconds(5));
  reporter.close(std::chrono::seconds(10));
  transport->markClosed();
  for (auto& t : threads) t.join();

  // Calls after close do nothing and nothing is sent after it. Every captured event was
  // delivered or is still in the outbox, never both.
  EXPECT_EQ(reporter.captureMessage("late", crashreporter::Level::error, {}, "", {}), "");
  EXPECT_EQ(transport->callsAfterClose(), 0u);
  std::set<std::string> accounted = transport->ids();
  const auto delivered = accounted.size();
  const auto left = ReporterFolders::filesIn(folders.outbox());
  for (const auto& file : left) accounted.insert(file.filename().string().substr(13, 32));
  EXPECT_EQ(accounted.size(), delivered + left.size());
  EXPECT_EQ(accounted, captured);
}

TEST(RecordingReporterConcurrency, RacingFinishesFinishOnce) {
  crashreporter::RecordingReporter fake;
  auto span = fake.startTransaction("Start Live Separation", "live.start");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] { span->finish(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.transactions().at(0).finishCount, 1);
}
