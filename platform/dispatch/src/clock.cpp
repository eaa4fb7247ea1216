/*
 * Reads real time from the operating system's clocks, and moves a manual clock's three counters by
 * positive steps only.
 */
#include "dispatch/clock.h"

#include <time.h>

namespace dispatch {

std::uint64_t hostTimeNowNs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {
class SystemClock final : public Clock {
 public:
  std::uint64_t hostNowNs() const override { return hostTimeNowNs(); }
  Instant monotonicNow() const override {
    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
  }
  // CLOCK_BOOTTIME also counts the time the machine spends suspended, which CLOCK_MONOTONIC leaves
  // out.
  Instant continuousNow() const override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};
}  // namespace

const Clock& systemClock() noexcept {
  static const SystemClock clock;
  return clock;
}

void ManualClock::advance(Duration d) {
  if (d.count() <= 0) return;
  host_.fetch_add(static_cast<std::uint64_t>(d.count()), std::memory_order_acq_rel);
  mono_.fetch_add(d.count(), std::memory_order_acq_rel);
  continuous_.fetch_add(d.count(), std::memory_order_acq_rel);
}

// Models a suspended machine: after advance(2s) and suspend(3s) the continuous reading has grown
// by 5 s, the other two by 2 s.
void ManualClock::suspend(Duration d) {
  if (d.count() <= 0) return;
  continuous_.fetch_add(d.count(), std::memory_order_acq_rel);
}

}  // namespace dispatch
