// One virtual time line for a whole test: executor timers, simulated audio IO cycles and threads
// sleeping through the clock seam all fire in one deadline order, as fast as the CPU allows, with
// every thread quiet between two deadlines.
//
// Setting up (a test fixture)
//   dispatch::VirtualTimeDriver driver;                        // its clock starts at 1 s
//   dispatch::SerialQueue queue("com.marlo.live.capture", Priority::userInitiated, driver);
//   simaudio::Server::Config c; c.clock = ClockMode::manual; c.driver = &driver;
//   av::AVAudioEngine engine(driver);                          // callback thread enrolled
//   live::TimeSourceClock liveClock(driver); live::ScopedClock installed(liveClock);
//   driver.advance(250ms);
// Everything made on the driver must be destroyed before it (its queues and executors unenroll
// in their destructors).
//
// advance(d)
//   1. waits until every participant is idle (queues with nothing queued or running, IO threads
//      waiting for their next cycle, sleepers asleep, callback threads parked);
//   2. takes the participant with the earliest deadline not past now + d (equal deadlines: lower
//      Rank first, then enrollment order), moves the clock to that deadline and fires it;
//   3. repeats from 1 until nothing is due by now + d, then sets the clock to now + d.
//   A deadline that lies in the past fires at the current time; a timer or a sleep with a zero
//   delay fires at the next advance(), advance(0) included. Only one advance() runs at a time; it
//   must not be called from a participant's thread (std::logic_error).
//
// Stalls
//   If the participants are not all idle within `idleGuard` of real time, advance() and settle()
//   throw StallError naming each busy one (a queue whose job blocks, a sleeper that woke and never
//   slept again). The clock is left where it was. A participant that keeps firing at one instant
//   (more than 100,000 times) is a stall too.
//
// Sleepers (sleepFor)
//   A thread that calls sleepFor(d) sleeps until advance() reaches now + d. From its first sleep
//   until it exits, the thread counts as busy whenever it is awake, so a poll loop is waited for
//   until it sleeps again. Before its first sleep the driver does not know the thread: a test that
//   starts one (a session's inference thread, say) calls awaitSleepers() before advancing. A
//   queue's job that sleeps leaves its queue idle while it sleeps. Two exceptions: on the driving
//   thread (the one that made the driver) sleepFor(d) is advance(d), since no one else would move
//   time; after release() every sleep returns at once.
//
// Threads: every member is callable from any thread, within the limits above.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/time_source.h"

namespace dispatch {

namespace detail {
struct DriverCore;
class SleeperTable;
}  // namespace detail

// advance() or settle() could not bring every participant to idle. what() says when and who.
class StallError : public std::runtime_error {
 public:
  StallError(const std::string& message, std::vector<std::string> busy)
      : std::runtime_error(message), busy_(std::move(busy)) {}
  const std::vector<std::string>& busy() const { return busy_; }

 private:
  std::vector<std::string> busy_;
};

class VirtualTimeDriver final : public TimeSource {
 public:
  struct Options {
    // How long (real time) to wait for idle before a stall is reported.
    Duration idleGuard = std::chrono::seconds(10);
    // The clock to drive (shared with a server made without the driver, say); null: a new one.
    std::shared_ptr<ManualClock> clock;
  };

  VirtualTimeDriver();
  explicit VirtualTimeDriver(Options options);
  // Releases the sleepers (see release()). Everything enrolled must be gone by now.
  ~VirtualTimeDriver() override;
  VirtualTimeDriver(const VirtualTimeDriver&) = delete;
  VirtualTimeDriver& operator=(const VirtualTimeDriver&) = delete;

  void advance(Duration d);
  // Waits until every participant is idle, without moving time.
  void settle();
  // Ends virtual sleeping for good: sleeping threads wake now and later sleeps return at once,
  // without moving the clock. For tearing down threads that the driving thread joins (a live
  // session whose inference thread polls through the driver). Idempotent.
  void release();
  // Blocks until at least `count` threads sleep on the driver; StallError after `idleGuard`.
  void awaitSleepers(std::size_t count);

  ManualClock& manualClock() { return *clock_; }
  std::shared_ptr<ManualClock> sharedClock() const { return clock_; }
  Instant now() const { return clock_->monotonicNow(); }
  std::thread::id drivingThread() const { return owner_; }

  // TimeSource
  const Clock& clock() const override { return *clock_; }
  void sleepFor(Duration d) override;
  Enrollment enroll(Participant& participant, Rank rank) override;
  bool isVirtual() const override { return true; }

 private:
  void settleLocked();
  bool fireNext(Instant end);

  const Options options_;
  const std::shared_ptr<ManualClock> clock_;
  const std::thread::id owner_;
  std::shared_ptr<detail::DriverCore> core_;
  std::shared_ptr<detail::SleeperTable> sleepers_;
  Enrollment sleepersEnrollment_;
  std::mutex advancing_;  // one advance() or settle() at a time
  std::atomic<std::thread::id> advancingThread_{};
};

}  // namespace dispatch
