// The virtual-time driver with real threads: queue and executor timers, sleeping threads and a
// sleeping queue job fire in one deadline order (equal deadlines by rank, then enrollment); the
// driving thread's sleep moves time; release() frees a sleeper the driving thread joins; and a
// participant that never goes idle is named in a StallError instead of hanging the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/actor_executor.h"
#include "dispatch/serial_queue.h"
#include "dispatch/virtual_time_driver.h"

using namespace dispatch;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

struct Fired {
  long ms;
  std::string what;
  bool operator==(const Fired&) const = default;
};

void PrintTo(const Fired& f, std::ostream* os) { *os << f.ms << " ms " << f.what; }

// What fired, with the driver's time at that moment in ms since `start`.
class Log {
 public:
  explicit Log(VirtualTimeDriver& driver) : driver_(driver), start_(driver.now()) {}
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    fired_.push_back({static_cast<long>((driver_.now() - start_) / 1ms), std::move(what)});
  }
  std::vector<Fired> fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  VirtualTimeDriver& driver_;
  const Instant start_;
  std::mutex mutex_;
  std::vector<Fired> fired_;
};

}  // namespace

TEST(VirtualTimeDriver, FiresTimersAndSleepersInOneDeadlineOrder) {
  VirtualTimeDriver driver;
  Log log(driver);
  SerialQueue queue("timers", Priority::normal, driver);  // enrolled before the actor
  ActorExecutor actor("actor", driver);
  SerialQueue poller("poller", Priority::normal, driver);

  queue.asyncAfter(30ms, [&] { log.add("queue 30"); });
  actor.schedule(10ms, [&] { log.add("actor 10"); });
  queue.asyncAfter(10ms, [&] { log.add("queue 10"); });
  actor.schedule(0ms, [&] { log.add("actor 0"); });
  // A queue job that polls: while it sleeps its queue counts as idle, so time can reach it.
  poller.async([&] {
    for (int i = 0; i < 3; ++i) {
      driver.sleepFor(7ms);
      log.add("poll " + std::to_string(7 * (i + 1)));
    }
  });
  std::thread sleeper([&] {
    driver.sleepFor(10ms);
    log.add("sleeper 10");
    driver.sleepFor(15ms);
    log.add("sleeper 25");
  });
  driver.awaitSleepers(2);
  driver.advance(40ms);

  // Equal deadlines: sleepers before executors, executors in enrollment order.
  const std::vector<Fired> expected = {{0, "actor 0"},   {7, "poll 7"},     {10, "sleeper 10"}, {10, "queue 10"},
                                       {10, "actor 10"}, {14, "poll 14"},   {21, "poll 21"},    {25, "sleeper 25"},
                                       {30, "queue 30"}};
  EXPECT_THAT(log.fired(), ElementsAreArray(expected));
  EXPECT_EQ(driver.now() - Instant(ManualClock::kStartNs), 40ms);
  sleeper.join();
}

TEST(VirtualTimeDriver, TheDrivingThreadsSleepMovesTimeAndReleaseEndsSleeping) {
  VirtualTimeDriver driver;
  const Instant start = driver.now();
  SerialQueue queue("timers", Priority::normal, driver);
  std::atomic<bool> ran{false};
  queue.asyncAfter(20ms, [&] { ran.store(true); });
  driver.sleepFor(25ms);  // nobody else would move time for this thread
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(driver.now() - start, 25ms);

  // A poll loop joined by the driving thread: its sleeps end once the driver is released.
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::thread loop([&] {
    while (!stop.load()) {
      driver.sleepFor(1ms);
      polls.fetch_add(1);
    }
  });
  driver.awaitSleepers(1);
  driver.advance(3ms);
  EXPECT_EQ(polls.load(), 3);
  stop.store(true);
  driver.release();
  loop.join();
}

TEST(VirtualTimeDriver, NamesWhatStaysBusyInsteadOfHanging) {
  VirtualTimeDriver driver(VirtualTimeDriver::Options{.idleGuard = 200ms});
  SerialQueue queue("stuck-queue", Priority::normal, driver);
  std::promise<void> unblockQueue;
  queue.async([f = unblockQueue.get_future().share()] { f.wait(); });
  try {
    driver.advance(10ms);
    ADD_FAILURE() << "no stall reported";
  } catch (const StallError& e) {
    EXPECT_THAT(e.what(), HasSubstr("queue 'stuck-queue'"));
    EXPECT_EQ(e.busy().size(), 1u);
  }
  unblockQueue.set_value();
  EXPECT_NO_THROW(driver.advance(10ms));

  // A sleeper that wakes and then blocks on something the driver cannot see.
  std::promise<void> unblockThread;
  std::thread stuck([&, f = unblockThread.get_future().share()] {
    pthread_setname_np(pthread_self(), "stuck-sleeper");
    driver.sleepFor(5ms);
    f.wait();
  });
  driver.awaitSleepers(1);
  try {
    driver.advance(10ms);
    ADD_FAILURE() << "no stall reported";
  } catch (const StallError& e) {
    EXPECT_THAT(e.what(), HasSubstr("thread 'stuck-sleeper'"));
  }
  unblockThread.set_value();
  stuck.join();
  EXPECT_NO_THROW(driver.advance(10ms));  // the thread is gone, and with it its record
}
