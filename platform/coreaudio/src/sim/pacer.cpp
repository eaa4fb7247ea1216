#include "pacer.h"

#include <limits>

namespace simaudio::detail {

bool RealtimePacer::waitTurn(const void*, std::uint64_t deadlineNs, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return false;
    const std::uint64_t now = clock_.hostNowNs();
    if (now >= deadlineNs) return true;
    cv_.wait_for(lock, std::chrono::nanoseconds(deadlineNs - now));
  }
}

void RealtimePacer::wake() {
  // Taking the lock orders the stop flag's store before a waiter's next check of it.
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

void ManualPacer::attach(const void* device, int priority) {
  std::lock_guard lock(mutex_);
  entries_[device] = Entry{priority, nextOrder_++, false, 0};
  cv_.notify_all();
}

void ManualPacer::detach(const void* device) {
  std::lock_guard lock(mutex_);
  entries_.erase(device);
  if (granted_ == device) granted_ = nullptr;
  cv_.notify_all();
}

bool ManualPacer::waitTurn(const void* device, std::uint64_t deadlineNs, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(device);
  if (it == entries_.end()) return false;
  it->second.waiting = true;
  it->second.deadline = deadlineNs;
  cv_.notify_all();
  cv_.wait(lock, [&] { return granted_ == device || stop.load(std::memory_order_acquire); });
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
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

bool ManualPacer::allWaitingLocked() const {
  for (const auto& [device, e] : entries_)
    if (!e.waiting) return false;
  return true;
}

void ManualPacer::moveClockTo(std::uint64_t hostNs) {
  const std::uint64_t now = clock_->hostNowNs();
  if (hostNs > now) clock_->advance(std::chrono::nanoseconds(hostNs - now));
}

void ManualPacer::advance(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  std::lock_guard one(advanceMutex_);
  const std::uint64_t target = clock_->hostNowNs() + static_cast<std::uint64_t>(d.count());
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return granted_ == nullptr && allWaitingLocked(); });
    const void* next = nullptr;
    const Entry* best = nullptr;
    for (const auto& [device, e] : entries_) {
      if (!best || e.deadline < best->deadline || (e.deadline == best->deadline && e.priority < best->priority) ||
          (e.deadline == best->deadline && e.priority == best->priority && e.order < best->order)) {
        best = &e;
        next = device;
      }
    }
    if (!best || best->deadline > target) break;
    moveClockTo(best->deadline);
    granted_ = next;
    cv_.notify_all();
    cv_.wait(lock, [&] { return granted_ != next; });
  }
  moveClockTo(target);
}

}  // namespace simaudio::detail
