// Pacing of the simulated IO threads: when each device may run its next cycle.
//
// RealtimePacer: a cycle runs once CLOCK_MONOTONIC reaches its deadline; devices run
// independently of each other.
//
// ManualPacer: only advance() moves time. It hands one turn at a time to the device whose
// deadline is earliest (lower `priority` first at equal deadlines, then the earlier attach),
// sets the manual clock to that deadline and waits until the turn ended, so every cycle runs on
// its own IO thread but in one deterministic order. advance() waits for every attached device to
// be waiting for its next turn before it picks one, so a device that was just started takes part.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "dispatch/clock.h"

namespace simaudio::detail {

class Pacer {
 public:
  virtual ~Pacer() = default;
  // attach() before the IO thread starts; detach() by the thread after its last endTurn().
  virtual void attach(const void* device, int priority) = 0;
  virtual void detach(const void* device) = 0;
  // Blocks until `device` may run the cycle due at `deadlineNs`. Returns false as soon as `stop`
  // is set (the stopping thread calls wake() after setting it).
  virtual bool waitTurn(const void* device, std::uint64_t deadlineNs, const std::atomic<bool>& stop) = 0;
  virtual void endTurn(const void* device) = 0;
  virtual void wake() = 0;
};

class RealtimePacer final : public Pacer {
 public:
  explicit RealtimePacer(const dispatch::Clock& clock) : clock_(clock) {}
  void attach(const void*, int) override {}
  void detach(const void*) override {}
  bool waitTurn(const void* device, std::uint64_t deadlineNs, const std::atomic<bool>& stop) override;
  void endTurn(const void*) override {}
  void wake() override;

 private:
  const dispatch::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

class ManualPacer final : public Pacer {
 public:
  explicit ManualPacer(std::shared_ptr<dispatch::ManualClock> clock) : clock_(std::move(clock)) {}
  void attach(const void* device, int priority) override;
  void detach(const void* device) override;
  bool waitTurn(const void* device, std::uint64_t deadlineNs, const std::atomic<bool>& stop) override;
  void endTurn(const void* device) override;
  void wake() override;

  void advance(std::chrono::nanoseconds d);

 private:
  struct Entry {
    int priority = 0;
    std::uint64_t order = 0;
    bool waiting = false;
    std::uint64_t deadline = 0;
  };
  bool allWaitingLocked() const;
  void moveClockTo(std::uint64_t hostNs);

  std::shared_ptr<dispatch::ManualClock> clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<const void*, Entry> entries_;
  const void* granted_ = nullptr;
  std::uint64_t nextOrder_ = 0;
  std::mutex advanceMutex_;  // one advance() at a time
};

}  // namespace simaudio::detail
