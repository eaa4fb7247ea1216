// Producers on other threads post, schedule, cancel and sleep on the main-thread executor while
// the Qt loop runs. Every hand-over goes through the executor's own lock, which ThreadSanitizer
// sees; state touched only inside jobs needs no lock of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qt_test_loop.h"
#include "qtdispatch/qt_main_executor.h"

using namespace std::chrono_literals;

TEST(QtMainExecutorStress, FourProducersPostScheduleCancelAndSleep) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 400;
  qttest::Loop loop;
  dispatch::QtMainExecutor ex;

  // Main-thread state, written only by jobs.
  std::vector<std::vector<int>> seen(kProducers);
  long timersRun = 0, continuations = 0, cancelledSleeps = 0;
  int jobsOffLoop = 0;
  std::atomic<long> timersExpected{0};
  std::atomic<int> producersDone{0};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      EXPECT_FALSE(ex.isCurrent());
      for (int i = 0; i < kRounds; ++i) {
        ex.post([&, p, i] {
          if (!ex.isCurrent()) ++jobsOffLoop;
          seen[p].push_back(i);
        });
        const auto id = ex.schedule(std::chrono::microseconds((i * 37 + p) % 2000), [&] { ++timersRun; });
        // Every fourth timer is cancelled at once; the cancellation must win or the timer runs.
        if (i % 4 != 0 || !ex.cancel(id)) ++timersExpected;
        // Every third sleep is an hour long: only the cancellation can end it.
        const bool cut = i % 3 == 0;
        dispatch::TaskToken token;
        dispatch::sleep(ex, token, cut ? dispatch::Duration(1h) : dispatch::Duration(std::chrono::microseconds(i % 500)),
                        [&](bool cancelled) {
                          ++continuations;
                          if (cancelled) ++cancelledSleeps;
                        });
        if (cut) token.cancel();
        if (i % 50 == 0) std::this_thread::yield();
      }
      ++producersDone;
    });
  }
  // The loop drains while the producers are still at work.
  const bool finished = loop.runUntil([&] {
    if (producersDone.load() < kProducers) return false;
    for (const auto& s : seen)
      if (s.size() < std::size_t{kRounds}) return false;
    return continuations == long{kProducers} * kRounds && timersRun == timersExpected.load();
  }, 20s);
  for (auto& t : producers) t.join();
  ASSERT_TRUE(finished);
  loop.runFor(10ms);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), std::size_t{kRounds});
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
  EXPECT_EQ(timersRun, timersExpected.load());
  EXPECT_EQ(cancelledSleeps, long{kProducers} * ((kRounds + 2) / 3));
  EXPECT_EQ(jobsOffLoop, 0);
  EXPECT_EQ(ex.pendingTimers(), 0u);
}
