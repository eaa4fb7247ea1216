// A QCoreApplication for one test, and a way to run its event loop until something happened.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace qttest {

class Loop {
 public:
  Loop() : app_(argc_, argv_) {}

  // Runs the event loop until `done()` holds or `guard` has passed; true when done. A heartbeat
  // timer makes the loop come back to check even when nothing else happens.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = std::chrono::seconds(5)) {
    QTimer heartbeat;
    heartbeat.start(std::chrono::milliseconds(2));
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
  }

  void runFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    runUntil([&] { return std::chrono::steady_clock::now() >= end; }, span + std::chrono::seconds(1));
  }

 private:
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication app_;
};

}  // namespace qttest
