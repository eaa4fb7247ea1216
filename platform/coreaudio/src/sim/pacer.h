// Pacing of the simulated IO threads: when each device may run its next cycle.
//
// A device may be held (Server::stallIO): its cycles then wait until the host time in its
// `holdUntilNs` (0: not held) and run late, back to back. Both pacers honour the hold.
//
// RealtimePacer: a cycle runs once CLOCK_MONOTONIC reaches its deadline (or the end of a hold);
// devices run independently of each other.
//
// ManualPacer: a participant of a virtual-time driver (dispatch/virtual_time_driver.h). Each
// fire() hands one turn to the device whose deadline is earliest (lower `priority` first at equal
// deadlines, then the earlier attach) and waits until the turn ended, so every cycle runs on its
// own IO thread but in one deterministic order, interleaved with the driver's timers and
// sleepers. It is idle when every attached device waits for its next turn, so a device that was
// just started is waited for. Deadlines are host nanoseconds; on the driver's clock host time and
// monotonic time move together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dispatch/clock.h"
#include "dispatch/time_source.h"

namespace simaudio::detail {

class Pacer {
 public:
  virtual ~Pacer() = default;
  // attach() before the IO thread starts; detach() by the thread after its last endTurn().
  // `name` names the device in stall reports; `holdUntilNs` outlives the attachment.
  virtual void attach(const void* device, int priority, std::string name, const std::atomic<std::uint64_t>* holdUntilNs) = 0;
  virtual void detach(const void* device) = 0;
  // Blocks until `device` may run the cycle due at `deadlineNs` (or later, while held). Returns
  // false as soon as `stop` is set (the stopping thread calls wake() after setting it).
  virtual bool waitTurn(const void* device, std::uint64_t deadlineNs, const std::atomic<bool>& stop) = 0;
  virtual void endTurn(const void* device) = 0;
  // Wakes waiters to look at their stop flags and holds again.
  virtual void wake() = 0;
};

class RealtimePacer final : public Pacer {
 public:
  explicit RealtimePacer(const dispatch::Clock& clock) : clock_(clock) {}
  void attach(const void* device, int, std::string, const std::atomic<std::uint64_t>* holdUntilNs) override;
  void detach(const void* device) override;
  bool waitTurn(const void* device, std::uint64_t deadlineNs, const std::atomic<bool>& stop) override;
  void endTurn(const void*) override {}
  void wake() override;

 private:
  const dispatch::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<const void*, const std::atomic<std::uint64_t>*> holds_;
};

class ManualPacer final : public Pacer, public dispatch::Participant {
 public:
  // Enrolls itself with `driver` (a virtual time source) for its whole life.
  ManualPacer(dispatch::TimeSource& driver, std::shared_ptr<dispatch::ManualClock> clock);
  ~ManualPacer() override;

  void attach(const void* device, int priority, std::string name, const std::atomic<std::uint64_t>* holdUntilNs) override;
  void detach(const void* device) override;
  bool waitTurn(const void* device, std::uint64_t deadlineNs, const std::atomic<bool>& stop) override;
  void endTurn(const void* device) override;
  void wake() override;

  // dispatch::Participant
  std::string describe() const override;
  std::optional<dispatch::Instant> nextDeadline() const override;
  void fire(dispatch::Instant now) override;
  bool idle() const override;

 private:
  struct Entry {
    int priority = 0;
    std::uint64_t order = 0;
    std::string name;
    const std::atomic<std::uint64_t>* holdUntilNs = nullptr;
    bool waiting = false;
    std::uint64_t deadline = 0;
    std::uint64_t due() const;  // the deadline, or the end of a hold past it
  };
  // The waiting device to run next, or null.
  const void* pickLocked() const;
  bool idleLocked() const;

  std::shared_ptr<dispatch::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<const void*, Entry> entries_;
  const void* granted_ = nullptr;
  std::uint64_t nextOrder_ = 0;
  dispatch::Enrollment enrollment_;  // last: reset first
};

}  // namespace simaudio::detail
