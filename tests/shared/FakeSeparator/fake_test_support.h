// Test helpers over the fake separator: scenario files on disk and virtual time.
#pragma once

#include "fake_separator_control.h"

#include <live_clock.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fake_sonarvelle {

// A file in the temporary folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() / ("marlo-fake-" + std::to_string(::getpid()) +
                                                       "-" + std::to_string(counter++) + ".model"))
                .string();
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// A scenario written to disk, ready to be passed as a model path.
class ScenarioFile : public TempFile {
 public:
  explicit ScenarioFile(const std::vector<std::string>& lines) : TempFile(scenario(lines)) {}
};

// Fresh fake state and a manual clock that moves only by the fake's virtual costs and by the
// test (sleeps keep the time), so every measured duration is exact. Destroy every session
// before this object goes.
class VirtualTime {
 public:
  VirtualTime() : clock_(1'000'000'000, live::ManualClock::Sleep::KeepTime), installed_(clock_) {
    reset();
    set_time_sink([this](double ms) { clock_.advance_ms(ms); });
  }
  ~VirtualTime() {
    unlimited_process();
    open_gate();
    reset();
  }
  live::ManualClock& clock() { return clock_; }

 private:
  live::ManualClock clock_;
  live::ScopedClock installed_;
};

// Polls `done` in real time; false after the time-out.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace fake_sonarvelle
