// Captures from several threads race flush, close, setup, reset and opt-out/opt-in (a fake
// transport, for ThreadSanitizer). Afterwards every delivered event was captured and was
// delivered once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../foundation/test_dir.h"
#include "analytics/client.h"

namespace {

// Stands in for the server and keeps a tally of accepted events, keyed by their "n" property.
// Several workers may call it at once, so the call counter and the tally are touched only under
// the mutex.
class FakeTransport final : public net::Transport {
 public:
  net::Result perform(const net::Request& request) override {
    // Yielding before the lock lets other threads run in the middle of a request, which makes
    // overlaps with close, reset and opt-out more likely.
    std::this_thread::yield();
    const auto body = nlohmann::json::parse(request.body);
    std::lock_guard lock(mutex_);
    // Calls 4, 8, 12 and so on get a 503. Their events are not tallied, so a batch that fails and
    // is sent again still counts once, when it is accepted.
    const long status = ++calls_ % 4 == 0 ? 503L : 200L;  // some retries through the spool too
    if (status == 200)
      for (const auto& e : body["batch"]) ++delivered_[e["properties"]["n"].get<std::int64_t>()];
    net::Result r;
    r.response = net::Response{status, {}, {}};
    return r;
  }
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::map<std::int64_t, int> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  std::mutex mutex_;
  std::size_t calls_ = 0;
  std::map<std::int64_t, int> delivered_;
};

// One transport per worker, as the client asks; all share the record.
class TransportHandle final : public net::Transport {
 public:
  explicit TransportHandle(std::shared_ptr<FakeTransport> t) : t_(std::move(t)) {}
  net::Result perform(const net::Request& request) override { return t_->perform(request); }

 private:
  std::shared_ptr<FakeTransport> t_;
};

}  // namespace

TEST(AnalyticsClientConcurrency, CapturesRaceFlushCloseSetupAndReset) {
  TestDir dir;
  auto fake = std::make_shared<FakeTransport>();
  analytics::Client::Setup s;
  // The lambda holds its own reference to the fake, and so does each handle it makes, so the
  // record outlives the client and can be read after it is destroyed.
  s.makeTransport = [fake] { return std::make_unique<TransportHandle>(fake); };
  s.stateBase = dir.path();
  s.initialBackoff = std::chrono::milliseconds(1);
  s.logSink = std::make_shared<foundation::RecordingLogSink>();
  analytics::Config config;
  config.apiKey = "k";
  config.host = "https://127.0.0.1:9/";
  // The low threshold and the 2 ms interval keep background sending busy during the captures,
  // instead of leaving it to the explicit flushes.
  config.flushAt = 3;
  config.flushInterval = std::chrono::milliseconds(2);
  config.beforeSend = [](const std::string&, const analytics::Properties& p) { return std::optional(p); };

  constexpr int kCapturers = 4;
  constexpr int kPerThread = 300;
  {
    analytics::Client client(s);
    ASSERT_TRUE(client.setup(config));
    client.optIn();
    // Start gate: the threads spin until it opens, so the early ones cannot finish their captures
    // before the later ones exist.
    std::atomic<bool> go{false};
    std::atomic<int> capturersDone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCapturers; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Each event gets a number of its own: thread 2 at i = 5 sends 2 * 300 + 5 = 605, and the
        // whole range is 0 to 1199. A count above one therefore means a repeated delivery, not two
        // captures sharing a number.
        for (int i = 0; i < kPerThread; ++i)
          client.capture("live:session_start", {{"n", std::int64_t{t * kPerThread + i}}});
        capturersDone.fetch_add(1);
      });
    }
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // Cycles through the calls for as long as the captures go on.
      for (int i = 0; capturersDone.load() < kCapturers; ++i) {
        switch (i % 6) {
          case 0: client.flush(); break;
          case 1: client.close(); break;
          case 2: client.setup(config); break;
          case 3: client.reset(); break;
          case 4: client.optOut(); break;
          default: client.optIn(); client.registerProperties({{"i", std::int64_t{i}}});
        }
        std::this_thread::yield();
      }
      // The loop can stop right after a close or an opt-out, so the client is set up and opted in
      // again before the last flush.
      client.setup(config);
      client.optIn();
      client.flush();
    });
    go.store(true);
    for (auto& t : threads) t.join();
    (void)client.isOptedOut();
    (void)client.queuedEventCount();
    (void)client.distinctId();
  }  // the destructor closes and joins every worker

  // Only events that arrived are checked. There is no lower bound on how many, so a capture
  // dropped while the client was closed, reset or opted out does not fail the test.
  for (const auto& [n, times] : fake->delivered()) {
    EXPECT_GE(n, 0);
    EXPECT_LT(n, kCapturers * kPerThread);
    EXPECT_EQ(times, 1) << "event " << n;
  }
}
