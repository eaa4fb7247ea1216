#include "live_clock.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "dispatch/time_source.h"

namespace live {
namespace {

const SteadyClock kSteadyClock;
std::atomic<const Clock*> g_clock{&kSteadyClock};

}  // namespace

std::uint64_t SteadyClock::now_ns() const noexcept {
  const auto since_origin = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_origin).count());
}

void SteadyClock::sleep_for_ns(std::uint64_t ns) const noexcept {
  std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

void ManualClock::sleep_for_ns(std::uint64_t ns) const noexcept {
  if (sleep_ == Sleep::AdvanceOnSleep) now_.fetch_add(ns, std::memory_order_acq_rel);
  std::this_thread::sleep_for(std::chrono::microseconds(20));
}

void ManualClock::advance_ms(double ms) noexcept {
  if (!(ms > 0.0)) return;
  const double ns = std::round(ms * 1'000'000.0);
  // Saturate rather than convert an out-of-range double (undefined behaviour).
  advance_ns(ns >= 1.8e19 ? UINT64_MAX - now_ns() : static_cast<std::uint64_t>(ns));
}

std::uint64_t TimeSourceClock::now_ns() const noexcept {
  return static_cast<std::uint64_t>(time_.clock().monotonicNow().count());
}

void TimeSourceClock::sleep_for_ns(std::uint64_t ns) const noexcept {
  // Beyond about 292 years a nanosecond count no longer fits; such a sleep never ends anyway.
  const auto d = std::chrono::nanoseconds(ns > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ns));
  try {
    time_.sleepFor(d);
  } catch (...) {
    // A driver that stalls reports it from advance(); the sleeper just wakes.
  }
}

ScopedClock::ScopedClock(const Clock& clock) noexcept
    : previous_(g_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { g_clock.store(previous_, std::memory_order_release); }

std::uint64_t now_ns() noexcept { return g_clock.load(std::memory_order_acquire)->now_ns(); }

void sleep_for_ns(std::uint64_t ns) noexcept {
  g_clock.load(std::memory_order_acquire)->sleep_for_ns(ns);
}

}  // namespace live
