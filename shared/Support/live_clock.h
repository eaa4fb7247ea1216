// The real-time core's one clock seam.
//
// Everything in the core that measures or waits (creation and inference timings, the running-call
// watchdog, preparation and activation time-outs, the inference thread's poll sleep) goes through
// live::now_ns() and live::sleep_for_ns(). By default they are std::chrono::steady_clock
// (CLOCK_MONOTONIC on Linux) and a real sleep. Tests install a ManualClock with ScopedClock so
// that durations are exact and time-outs pass instantly.
//
// Contract
// - now_ns() is monotonic nanoseconds from an arbitrary origin; callers only subtract.
// - The installed clock is read with one atomic load per call, from any thread. A ScopedClock
//   must outlive every thread that may call into the core while it is installed (install it
//   before creating sessions, let it go after destroying them).
// - Nothing here allocates, locks or throws; now_ns() is safe on real-time threads.
#pragma once

#include <atomic>
#include <cstdint>

namespace dispatch {
class TimeSource;
}

namespace live {

class Clock {
public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ns() const noexcept = 0;
  virtual void sleep_for_ns(std::uint64_t ns) const noexcept = 0;
};

// steady_clock and std::this_thread::sleep_for.
class SteadyClock final : public Clock {
public:
  std::uint64_t now_ns() const noexcept override;
  void sleep_for_ns(std::uint64_t ns) const noexcept override;
};

// Virtual time for tests: it moves only through advance(), set(), or sleeps when built with
// AdvanceOnSleep. A sleep always yields the processor for a real moment so polling threads make
// progress without spinning.
class ManualClock final : public Clock {
public:
  enum class Sleep { AdvanceOnSleep, KeepTime };
  explicit ManualClock(std::uint64_t start_ns = 1'000'000'000, Sleep sleep = Sleep::AdvanceOnSleep)
      : now_(start_ns), sleep_(sleep) {}

  std::uint64_t now_ns() const noexcept override { return now_.load(std::memory_order_acquire); }
  void sleep_for_ns(std::uint64_t ns) const noexcept override;
  void advance_ns(std::uint64_t ns) noexcept { now_.fetch_add(ns, std::memory_order_acq_rel); }
  void advance_ms(double ms) noexcept;
  void set_ns(std::uint64_t ns) noexcept { now_.store(ns, std::memory_order_release); }

private:
  // mutable: a sleep on a const clock still moves virtual time.
  mutable std::atomic<std::uint64_t> now_;
  Sleep sleep_;
};

// The core's clock on a platform time source (dispatch/time_source.h): now_ns() is the source's
// monotonic time and sleep_for_ns() its sleepFor(). On a dispatch::VirtualTimeDriver a sleeping
// thread (the inference thread's poll, say) waits until the driver's advance() reaches its
// deadline, in one order with the driver's timers and simulated audio cycles, and counts as busy
// from its wake until its next sleep; install the clock with ScopedClock before creating sessions
// and call the driver's release() before destroying them from the driving thread. The source must
// outlive the clock.
class TimeSourceClock final : public Clock {
public:
  explicit TimeSourceClock(dispatch::TimeSource& time) noexcept : time_(time) {}
  std::uint64_t now_ns() const noexcept override;
  void sleep_for_ns(std::uint64_t ns) const noexcept override;

private:
  dispatch::TimeSource& time_;
};

// Installs a clock for its lifetime and restores the previous one. Not nestable across threads:
// create and destroy it on the test's main thread.
class ScopedClock {
public:
  explicit ScopedClock(const Clock& clock) noexcept;
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

private:
  const Clock* previous_;
};

// Through the installed clock.
std::uint64_t now_ns() noexcept;
void sleep_for_ns(std::uint64_t ns) noexcept;

// (end - start) / 1,000,000 as a double; 0 when the clock has not advanced.
inline double elapsed_ms(std::uint64_t start_ns, std::uint64_t end_ns) noexcept {
  return end_ns > start_ns ? static_cast<double>(end_ns - start_ns) / 1'000'000.0 : 0.0;
}

}  // namespace live
