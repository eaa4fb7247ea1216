// What the tests of the whole application share: one QApplication per test suite, a policy
// request that never answers (nothing leaves the machine) and a pump of the Qt event loop until a
// condition holds.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

#include "Analytics/LiveAnalyticsPolicyLoading.h"

namespace marlo::app_test {

// A test suite of the whole application: one QApplication for its tests, which does not quit when
// its last window closes (the tray application lives on without one).
class QtApplicationSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "marlo_app_test";
    static char* argv[] = {name, nullptr};
    qt_ = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  static void TearDownTestSuite() {
    delete qt_;
    qt_ = nullptr;
  }

  static inline QApplication* qt_ = nullptr;
};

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
