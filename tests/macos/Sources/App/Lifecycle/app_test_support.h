// What the tests of the whole application share: a policy request that never answers (nothing
// leaves the machine) and a pump of the Qt event loop until a condition holds.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

#include "Analytics/LiveAnalyticsPolicyLoading.h"

namespace marlo::app_test {

class SilentPolicyLoader final : public LiveAnalyticsPolicyLoading {
 public:
  void loadPolicy(Completion) override {}
};

// Runs the event loop until `done` holds (true) or `timeoutMs` have passed (false).
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 10'000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace marlo::app_test
