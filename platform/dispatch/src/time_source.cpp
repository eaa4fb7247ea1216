#include "dispatch/time_source.h"

#include <thread>

#include "driver_core.h"

namespace dispatch {

Enrollment& Enrollment::operator=(Enrollment&& other) noexcept {
  if (this != &other) {
    reset();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Enrollment::changed() const {
  if (!entry_) return;
  if (auto core = entry_->core.lock()) core->changed();
}

void Enrollment::reset() {
  if (!entry_) return;
  auto core = entry_->core.lock();
  if (core) {
    std::lock_guard lock(core->registry);
    std::erase(core->entries, entry_);
  }
  {
    // From inside the driver's own call into this participant the lock is already held (by this
    // thread); the driver sees `gone` as soon as that call returns.
    std::unique_lock lock(entry_->call, std::defer_lock);
    if (entry_->caller.load(std::memory_order_relaxed) != std::this_thread::get_id()) lock.lock();
    entry_->gone = true;
  }
  entry_.reset();
  if (core) core->changed();
}

namespace {
class SystemTime final : public TimeSource {
 public:
  const Clock& clock() const override { return systemClock(); }
  void sleepFor(Duration d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
  Enrollment enroll(Participant&, Rank) override { return Enrollment(); }
  bool isVirtual() const override { return false; }
};
}  // namespace

TimeSource& systemTime() noexcept {
  static SystemTime time;
  return time;
}

}  // namespace dispatch
