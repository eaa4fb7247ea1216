// The shared core of a virtual-time driver: its participant table and the activity counter that
// wakes it. Shared with every Enrollment, so an enrollment that outlives the driver stays valid.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/time_source.h"

namespace dispatch::detail {

struct DriverCore;

// One enrolled participant. The driver holds `call` for each call into it; unenrolling takes
// `call` too (unless the unenrolling thread is the one inside that call), so it waits for a call
// in flight and no call starts after it.
struct DriverEntry {
  std::weak_ptr<DriverCore> core;
  Participant* participant = nullptr;
  Rank rank = Rank::executor;
  std::uint64_t order = 0;
  std::mutex call;
  std::atomic<std::thread::id> caller{};
  bool gone = false;  // under `call`
};

struct DriverCore {
  std::mutex registry;
  std::vector<std::shared_ptr<DriverEntry>> entries;  // under `registry`
  std::uint64_t nextOrder = 0;

  // Bumped by every change a participant reports; the driver sleeps on `idleCv` until it moves.
  std::atomic<std::uint64_t> activity{0};
  std::mutex idleMutex;
  std::condition_variable idleCv;

  void changed() {
    activity.fetch_add(1, std::memory_order_acq_rel);
    {
      // Taking the mutex orders the bump before a waiter's check of it.
      std::lock_guard lock(idleMutex);
    }
    idleCv.notify_all();
  }

  std::vector<std::shared_ptr<DriverEntry>> snapshot() {
    std::lock_guard lock(registry);
    return entries;
  }

  // Calls f(participant) under the entry's call lock; false when it is gone.
  template <class F>
  static bool callOn(DriverEntry& e, F&& f) {
    std::lock_guard lock(e.call);
    if (e.gone) return false;
    e.caller.store(std::this_thread::get_id(), std::memory_order_relaxed);
    struct Reset {
      DriverEntry& e;
      ~Reset() { e.caller.store(std::thread::id(), std::memory_order_relaxed); }
    } reset{e};
    f(*e.participant);
    return true;
  }
};

struct EnrollmentAccess {
  static const DriverEntry* entry(const Enrollment& e) { return e.entry_.get(); }
};

}  // namespace dispatch::detail
