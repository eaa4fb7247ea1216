/*
 * Blocks simulated IO threads until their next cycle is due, in two ways. With the real-time pacer
 * a thread sleeps on a condition variable until the clock reaches its deadline or hold. With the
 * virtual-time one it parks in waitTurn() while the driver reads nextDeadline() and calls fire(),
 * which grants one turn through granted_ and blocks until endTurn() or detach() takes it back.
 * Both guard their state with one mutex, and wake() makes parked threads look at their stop flags
 * again.
 */
#include "pacer.h"

#include <algorithm>
#include <tuple>

namespace simaudio::detail {

// --- real time ---

void RealtimePacer::attach(const void* device, int, std::string, const std::atomic<std::uint64_t>* holdUntilNs) {
  std::lock_guard lock(mutex_);
  holds_[device] = holdUntilNs;
}

void RealtimePacer::detach(const void* device) {
  std::lock_guard lock(mutex_);
  holds_.erase(device);
}

bool RealtimePacer::waitTurn(const void* device, std::uint64_t deadlineNs, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return false;
    std::uint64_t due = deadlineNs;
    // The hold is read again on each pass, so a wake() after it changed takes effect at once; with
    // a deadline of 5 ms and a hold until 8 ms the cycle is due at 8 ms.
    if (auto it = holds_.find(device); it != holds_.end() && it->second)
      due = std::max(due, it->second->load(std::memory_order_acquire));
    const std::uint64_t now = clock_.hostNowNs();
    if (now >= due) return true;
    cv_.wait_for(lock, std::chrono::nanoseconds(due - now));
  }
}

void RealtimePacer::wake() {
  // Taking the lock orders the stop flag's (or the hold's) store before a waiter's next check.
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

// --- virtual time ---

std::uint64_t ManualPacer::Entry::due() const {
  const std::uint64_t hold = holdUntilNs ? holdUntilNs->load(std::memory_order_acquire) : 0;
  return std::max(deadline, hold);
}

ManualPacer::ManualPacer(dispatch::TimeSource& driver, std::shared_ptr<dispatch::ManualClock> clock)
    : clock_(std::move(clock)) {
  enrollment_ = driver.enroll(*this, dispatch::Rank::io);
}

ManualPacer::~ManualPacer() { enrollment_.reset(); }

void ManualPacer::attach(const void* device, int priority, std::string name, const std::atomic<std::uint64_t>* holdUntilNs) {
  {
    std::lock_guard lock(mutex_);
    entries_[device] = Entry{priority, nextOrder_++, std::move(name), holdUntilNs, false, 0};
    cv_.notify_all();
  }
  // Called with mutex_ released: nextDeadline(), idle() and describe() take it, and a driver
  // calling back from here would deadlock.
  enrollment_.changed();
}

void ManualPacer::detach(const void* device) {
  {
    std::lock_guard lock(mutex_);
    entries_.erase(device);
    if (granted_ == device) granted_ = nullptr;
    cv_.notify_all();
  }
  enrollment_.changed();
}

bool ManualPacer::waitTurn(const void* device, std::uint64_t deadlineNs, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  // The iterator outlives the unlock below: a std::map keeps it valid while other devices come and
  // go, and this device's own entry is erased by its own thread.
  auto it = entries_.find(device);
  if (it == entries_.end()) return false;
  it->second.waiting = true;
  it->second.deadline = deadlineNs;
  cv_.notify_all();
  lock.unlock();
  enrollment_.changed();
  lock.lock();
  cv_.wait(lock, [&] { return granted_ == device || stop.load(std::memory_order_acquire); });
  // From here the device counts as busy again. A grant wins over a stop seen at the same time,
  // since fire() would otherwise block on a turn nobody ends.
  it->second.waiting = false;
  if (granted_ == device) return true;  // a granted turn is always run and ended
  cv_.notify_all();
  return false;
}

void ManualPacer::endTurn(const void* device) {
  std::lock_guard lock(mutex_);
  if (granted_ == device) granted_ = nullptr;
  cv_.notify_all();
}

void ManualPacer::wake() {
  {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }
  enrollment_.changed();  // a hold may have moved a deadline
}

const void* ManualPacer::pickLocked() const {
  const void* best = nullptr;
  const Entry* b = nullptr;
  for (const auto& [device, e] : entries_) {
    if (!e.waiting) continue;
    if (!b || std::make_tuple(e.due(), e.priority, e.order) < std::make_tuple(b->due(), b->priority, b->order)) {
      b = &e;
      best = device;
    }
  }
  return best;
}

bool ManualPacer::idleLocked() const {
  if (granted_) return false;
  for (const auto& [device, e] : entries_)
    if (!e.waiting) return false;
  return true;
}

std::string ManualPacer::describe() const {
  std::lock_guard lock(mutex_);
  std::string busy;
  for (const auto& [device, e] : entries_) {
    if (e.waiting && granted_ != device) continue;
    if (!busy.empty()) busy += ", ";
    busy += "'" + e.name + "'" + (granted_ == device ? " in a cycle" : " not waiting for its next cycle");
  }
  return "simulated audio IO: " + (busy.empty() ? std::string("idle") : busy);
}

std::optional<dispatch::Instant> ManualPacer::nextDeadline() const {
  std::lock_guard lock(mutex_);
  const void* next = pickLocked();
  if (!next) return std::nullopt;
  // Host deadline onto the monotonic time line (the same line on the driver's clock).
  const auto due = static_cast<std::int64_t>(entries_.at(next).due());
  // A due time of 10,500 ns at host time 10,000 lies 500 ns from now; the signed difference goes
  // negative for an overdue device.
  const auto host = static_cast<std::int64_t>(clock_->hostNowNs());
  return clock_->monotonicNow() + dispatch::Duration(due - host);
}

void ManualPacer::fire(dispatch::Instant) {
  std::unique_lock lock(mutex_);
  const void* next = pickLocked();
  if (!next || granted_) return;
  // The driver moved the clock to this deadline; a device held past it waits for a later fire.
  if (entries_.at(next).due() > clock_->hostNowNs()) return;
  granted_ = next;
  cv_.notify_all();
  // The wait releases mutex_, which lets the IO thread leave waitTurn() and later call endTurn().
  cv_.wait(lock, [&] { return granted_ != next; });
}

bool ManualPacer::idle() const {
  std::lock_guard lock(mutex_);
  return idleLocked();
}

}  // namespace simaudio::detail
