// The one clock seam. Host time is CLOCK_MONOTONIC in nanoseconds, the same domain as the host
// times stamped on capture and render buffers by the audio layer (0 means "no time stamp", so a
// real or manual clock never reads 0). Monotonic time drives sleeps, timers and time windows; it
// stops while the machine sleeps. Continuous time (CLOCK_BOOTTIME) goes on through a suspend:
// waits counted in hours or days (sleepContinuous in executor.h) read it. Production code reads
// time only through a Clock, so tests can run on a ManualClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace dispatch {

using Duration = std::chrono::nanoseconds;
// A point on the monotonic time line, as the distance from the clock's own epoch.
using Instant = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t hostNowNs() const = 0;
  virtual Instant monotonicNow() const = 0;
  // Time that also counts while the machine is suspended, from the clock's own epoch. A clock
  // that cannot tell (a test's own) reads its monotonic time.
  virtual Instant continuousNow() const { return monotonicNow(); }
};

// CLOCK_MONOTONIC read directly; thread-safe, no allocation, usable on real-time threads.
std::uint64_t hostTimeNowNs() noexcept;

// The process-wide real clock: host and monotonic readings come from CLOCK_MONOTONIC (libstdc++'s
// steady_clock is the same clock), so monotonicNow().count() == hostNowNs() up to the read gap;
// continuousNow() is CLOCK_BOOTTIME.
const Clock& systemClock() noexcept;

// A clock that moves only when told. All readings advance together through advance(); host and
// monotonic time can also be set on their own to model skew between them, and suspend() moves
// only continuous time, as a machine asleep does. Thread-safe.
class ManualClock final : public Clock {
 public:
  static constexpr std::uint64_t kStartNs = 1'000'000'000;  // 1 s: host time 0 would mean "none"

  ManualClock() = default;
  std::uint64_t hostNowNs() const override { return host_.load(std::memory_order_acquire); }
  Instant monotonicNow() const override { return Instant(mono_.load(std::memory_order_acquire)); }
  Instant continuousNow() const override { return Instant(continuous_.load(std::memory_order_acquire)); }

  // Moves both readings forward by `d` (negative durations are ignored).
  void advance(Duration d);
  void setHostNs(std::uint64_t ns) { host_.store(ns, std::memory_order_release); }
  void setMonotonic(Instant t) { mono_.store(t.count(), std::memory_order_release); }
  // The machine sleeps for `d`: continuous time moves, host and monotonic time stand still.
  void suspend(Duration d);

 private:
  std::atomic<std::uint64_t> host_{kStartNs};
  std::atomic<std::int64_t> mono_{static_cast<std::int64_t>(kStartNs)};
  std::atomic<std::int64_t> continuous_{static_cast<std::int64_t>(kStartNs)};
};

}  // namespace dispatch
