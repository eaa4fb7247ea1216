// The core's clock seam on the virtual-time driver: now_ns() is the driver's time, and a thread
// polling through live::sleep_for_ns() (as the inference thread does) wakes exactly at each
// deadline the driver reaches, and is waited for until it sleeps again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dispatch/virtual_time_driver.h"
#include "live_clock.h"

using namespace std::chrono_literals;

TEST(LiveClockOnTheDriver, APollLoopWakesAtTheDriversDeadlines) {
  dispatch::VirtualTimeDriver driver;
  live::TimeSourceClock clock(driver);
  live::ScopedClock installed(clock);
  EXPECT_EQ(live::now_ns(), static_cast<std::uint64_t>(driver.now().count()));

  const std::uint64_t start = live::now_ns();
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> woke;  // written by the poller only while the driver waits for it
  std::thread poller([&] {
    while (!stop.load()) {
      live::sleep_for_ns(2'000'000);
      woke.push_back(live::now_ns() - start);
      std::this_thread::sleep_for(1ms);  // real work takes real time; the driver waits for it
    }
  });
  driver.awaitSleepers(1);
  driver.advance(7ms);
  EXPECT_EQ(woke, (std::vector<std::uint64_t>{2'000'000, 4'000'000, 6'000'000}));
  stop.store(true);
  driver.release();  // the driving thread joins a sleeper
  poller.join();
}
