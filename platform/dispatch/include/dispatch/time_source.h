// The time a component's queues, executors and threads run on, injected so that the same code
// runs on real time in the program and on one virtual-time driver (virtual_time_driver.h) in tests.
//
// How a component uses it
//   A component that makes a queue, an executor or a thread takes a `TimeSource&` (default:
//   systemTime()), keeps it for its whole life, and uses it for four things only:
//     SerialQueue(label, priority, time), ActorExecutor(name, time)
//                        queues and executors whose timers run on this time;
//     time.clock()       every reading of "now" (host time and monotonic time);
//     time.sleepFor(d)   the sleep of a poll loop (a worker that polls a ring every 1 ms, say);
//     time.enroll(p, r)  a thread that is neither a queue nor a poll loop (an audio callback
//                        thread, a simulated device's IO thread) tells the driver when it is busy
//                        and when it wants to run (see Participant).
//   The time source must outlive everything made on it. On real time, enroll() gives an empty
//   Enrollment, and none of this costs more than the plain calls it stands for.
//
// Threads: every member is callable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dispatch/clock.h"

namespace dispatch {

namespace detail {
struct DriverEntry;
struct EnrollmentAccess;
}  // namespace detail

// Something a virtual-time driver waits for and fires: a queue's timers, a simulated device's
// IO cycles, threads sleeping on the driver, a callback thread. The driver calls these members
// from the thread that drives it, one participant at a time, never two calls on one participant
// at once. They must not block for long, except fire(), which may wait for the work it started.
class Participant {
 public:
  virtual ~Participant() = default;

  // Names the participant and what of it is busy, for the report of a stalled driver
  // ("queue 'com.marlo.live.stem-playback'"). Called when idle() said false.
  virtual std::string describe() const = 0;
  // The earliest instant (on the driver clock's monotonic time line) at which it has something to
  // run; none when nothing is scheduled. Called only while every participant is idle.
  virtual std::optional<Instant> nextDeadline() const = 0;
  // Runs, or lets its thread run, what is due at `now`; the clock already reads `now`. The driver
  // then waits until idle() holds again.
  virtual void fire(Instant now) = 0;
  // True when none of its threads has work in hand: parked, waiting for its next deadline, or
  // gone. A participant whose threads change from busy to idle calls Enrollment::changed().
  virtual bool idle() const = 0;
};

// The order of participants whose deadlines are equal: lower ranks first, then the order in which
// they were enrolled. Audio IO comes first, so a poll or a timer at the same instant sees the
// frames of that cycle.
enum class Rank : int { io = 0, sleeper = 1, executor = 2 };

// A participant's tie to the driver it is enrolled with. Destroying or reset()ting it unenrolls
// the participant, waiting for a driver call into it in flight on another thread; after that the
// driver never calls it again. Empty on real time. Movable, not copyable.
class Enrollment {
 public:
  Enrollment() = default;
  explicit Enrollment(std::shared_ptr<detail::DriverEntry> entry) : entry_(std::move(entry)) {}
  Enrollment(Enrollment&&) noexcept = default;
  Enrollment& operator=(Enrollment&& other) noexcept;
  Enrollment(const Enrollment&) = delete;
  Enrollment& operator=(const Enrollment&) = delete;
  ~Enrollment() { reset(); }

  // Wakes the driver to look again: call it whenever a thread of the participant went idle or
  // got work. It takes only a short lock of the driver's that nothing else is held under, so it
  // may be called under the participant's own locks. A no-op when empty. Not for real-time
  // threads: it takes a lock.
  void changed() const;
  void reset();
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  friend struct detail::EnrollmentAccess;
  std::shared_ptr<detail::DriverEntry> entry_;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual const Clock& clock() const = 0;
  // Blocks the calling thread for `d` of this time (a negative `d` counts as 0). On a driver the
  // thread sleeps until advance() reaches the deadline; see VirtualTimeDriver for the details.
  virtual void sleepFor(Duration d) = 0;
  // Ties `participant` to this time source for the life of the returned Enrollment, which must
  // end before the participant is destroyed. Empty on real time.
  virtual Enrollment enroll(Participant& participant, Rank rank) = 0;
  // True when time moves only through a driver (timers then wait for fire()).
  virtual bool isVirtual() const = 0;
};

// Real time: systemClock(), std::this_thread::sleep_for and no enrollment. A process-wide object.
TimeSource& systemTime() noexcept;

}  // namespace dispatch
