/*
 * Provides one shared clock that reads the system time, built on first use and handed out by
 * reference.
 */
#include "foundation/wall_clock.h"

namespace foundation {

namespace {
class SystemWallClock final : public WallClock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const WallClock& systemWallClock() noexcept {
  static const SystemWallClock clock;
  return clock;
}

}  // namespace foundation
