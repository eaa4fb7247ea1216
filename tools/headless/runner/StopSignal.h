// Ending a run early from outside: Ctrl+C (SIGINT), SIGTERM or SIGHUP ask the run to stop the
// way the end of --seconds does (Live off, the recording and the snapshots written); a second
// such signal while it stops ends the process at once, with 128 + that signal's number (the
// sound server's guard gives the system's audio back).
//
// The handler only records the signal in a lock-free atomic (async-signal-safe); the run's owner
// polls requested() between its steps (every 10 ms of real time at most). A StopRequest can
// also be raised by hand (request()), which is how tests and callers without signals end a run.
#pragma once

#include <atomic>

namespace headless {

class StopRequest {
 public:
  StopRequest() = default;
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Asks the run to stop; `signal` (a signal's number) is what ended it. The first request wins.
  void request(int signal);
  bool requested() const { return signal_.load(std::memory_order_acquire) != kNone; }
  // The signal of the first request, 0 when none came.
  int signal() const {
    const int s = signal_.load(std::memory_order_acquire);
    return s == kNone ? 0 : s;
  }

 private:
  static constexpr int kNone = -1;
  std::atomic<int> signal_{kNone};
  static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
};

// Installs the handlers for SIGINT, SIGTERM and SIGHUP, which raise `stop` (once per process;
// `stop` must live until the process ends). A signal arriving after the first one calls
// _exit(128 + signal).
void installStopSignals(StopRequest& stop);

}  // namespace headless
