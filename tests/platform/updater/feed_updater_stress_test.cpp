// The feed updater's one hand-over between threads: a check's result, posted from its worker to
// the main executor, against the updater being destroyed at any moment. Run under
// ThreadSanitizer; a fake transport answers after a random short delay.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "dispatch/manual_executor.h"
#include "updater/feed_updater.h"

namespace {

using namespace std::chrono_literals;

class SlowTransport final : public net::Transport {
 public:
  explicit SlowTransport(std::chrono::microseconds delay) : delay_(delay) {}
  net::Result perform(const net::Request& request) override {
    const auto until = std::chrono::steady_clock::now() + delay_;
    while (std::chrono::steady_clock::now() < until) {
      if (request.abort && request.abort->load()) return {std::nullopt, {net::ErrorKind::aborted, "aborted"}};
      std::this_thread::yield();
    }
    return {net::Response{200, {}, "{}"}, {}};
  }

 private:
  std::chrono::microseconds delay_;
};

class CountingDriver final : public updater::UserDriver {
 public:
  void showUpdateFound(const updater::UpdateItem&, const std::string&, std::function<void(updater::UpdateChoice)> done) override {
    ++shown;
    done(updater::UpdateChoice::later);
  }
  void showUpToDate(const std::string&, std::function<void()> done) override {
    ++shown;
    done();
  }
  void showCheckFailed(std::function<void()> done) override {
    ++shown;
    done();
  }
  int shown = 0;
};

class NullDelegate final : public updater::UserDriverDelegate {
 public:
  void willShowUpdate(const updater::UpdateItem&, updater::UserUpdateState) override {}
  void willFinishUpdateSession() override { ++finished; }
  int finished = 0;
};

}  // namespace

TEST(FeedUpdaterStress, ResultsRaceTheUpdatersEnd) {
  std::mt19937 random(20261216);
  dispatch::ManualExecutor main;
  auto driver = std::make_shared<CountingDriver>();
  NullDelegate delegate;
  updater::FeedConfiguration config;
  config.feedURL = "https://127.0.0.1:9/feed.json";
  config.signatureURL = config.feedURL + ".sig";
  config.currentVersion = *updater::Version::parse("1.0");
  int sessions = 0;
  for (int round = 0; round < 200; ++round) {
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(random));
    updater::FeedUpdater::Options options;
    options.makeTransport = [delay] { return std::make_unique<SlowTransport>(delay); };
    {
      updater::FeedUpdater updater(config, driver, delegate, {}, main, options);
      updater.start();
      updater.checkForUpdates();
      ++sessions;
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(random)));
      main.runPending();  // a result may or may not have arrived
    }  // aborts and joins the worker
    main.runPending();  // whatever was posted late finds the updater gone
    ASSERT_EQ(main.pendingPosts(), 0u);
  }
  // Every session the driver saw ended, and none was seen twice.
  EXPECT_EQ(driver->shown, delegate.finished);
  EXPECT_LE(driver->shown, sessions);
}
