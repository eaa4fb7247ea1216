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
    ids_.insert(nlohmann::json::parse(request.body)["event_id"].get<std::string>());
    ++calls_;
    net::Result r;
    r.response = net::Response{calls_ % 5 == 0 ? 503L : 200L, {}, {}};  // some retries too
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
  std::size_t distinctIds() {
    std::lock_guard lock(mutex_);
    return ids_.size();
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
  crashreporter::Reporter reporter(setup);
  reporter.start(ReporterFolders::options("https://127.0.0.1:9/store"));
  ASSERT_TRUE(reporter.isActive());

  std::atomic<bool> go{false};
  std::atomic<int> captured{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 60; ++i) {
        switch (t % 3) {
          case 0:
            if (!reporter.captureMessage("m" + std::to_string(i), crashreporter::Level::error, {"f"}, "ctx",
                                         {{"i", std::to_string(i)}})
                     .empty())
              captured.fetch_add(1);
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

  // Calls after close do nothing; nothing is sent after it; every captured event was either
  // delivered or is in the outbox.
  EXPECT_EQ(reporter.captureMessage("late", crashreporter::Level::error, {}, "", {}), "");
  EXPECT_EQ(transport->callsAfterClose(), 0u);
  const auto left = ReporterFolders::filesIn(folders.outbox()).size();
  EXPECT_EQ(transport->distinctIds() + left >= static_cast<std::size_t>(captured.load()), true)
      << "delivered " << transport->distinctIds() << " left " << left << " captured " << captured.load();
}

TEST(RecordingReporterConcurrency, RacingFinishesFinishOnce) {
  crashreporter::RecordingReporter fake;
  auto span = fake.startTransaction("Start Live Separation", "live.start");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] { span->finish(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.transactions().at(0).finishCount, 1);
}
