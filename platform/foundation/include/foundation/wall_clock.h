// The wall-clock seam: calendar time for time stamps that leave the process (status files,
// reports, analytics). Durations and time-outs never use it; they use dispatch::Clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace foundation {

using WallTime = std::chrono::system_clock::time_point;

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() const = 0;
};

// std::chrono::system_clock.
const WallClock& systemWallClock() noexcept;

// A wall clock that moves only when told; thread-safe. Starts at 2026-01-01T00:00:00Z.
class ManualWallClock final : public WallClock {
 public:
  static constexpr std::int64_t kStartUnixNs = 1'767'225'600'000'000'000;

  WallTime now() const override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns_.load())));
  }
  void set(WallTime t) {
    ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }
  // Negative durations step the clock back, as a user or NTP may.
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> ns_{kStartUnixNs};
};

}  // namespace foundation
