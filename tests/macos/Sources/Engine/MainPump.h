// Driving a ManualExecutor as the main thread while a real engine thread works: onMain() runs
// a call as one of the executor's jobs (so main-thread assertions hold), pumpUntil() runs the
// executor's jobs until a condition holds, with a deadline that only guards against hangs.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "dispatch/manual_executor.h"

namespace marlo::testing_support {

inline void onMain(dispatch::ManualExecutor& main, std::function<void()> call) {
  main.post(std::move(call));
  main.runPending();
}

inline bool pumpUntil(dispatch::ManualExecutor& main, const std::function<bool()>& done,
                      std::chrono::seconds patience = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    main.runPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

}  // namespace marlo::testing_support
