// Routing arbitration: a no-op here (there is no other device owner to arbitrate with) that keeps
// the shape callers rely on: begin completes asynchronously, on the arbiter's own serial queue,
// with "the default device did not change" and no error. Counts calls for tests. Thread-safe.
//
// The arbiter's queue runs on real time. A program that runs on a VirtualTimeDriver moves the
// completions onto a queue on its driver with useTimeSource(), so they land at a virtual time
// that does not depend on thread scheduling, and calls resetTimeSource() before the driver goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "avfaudio/error.h"

namespace dispatch {
class SerialQueue;
class TimeSource;
}  // namespace dispatch

namespace av {

enum class AVAudioRoutingArbitrationCategory { playback = 0, playAndRecord = 1, playAndRecordVoice = 2 };

class AVAudioRoutingArbiter {
 public:
  using Completion = std::function<void(bool defaultDeviceChanged, const std::optional<Error>& error)>;

  static AVAudioRoutingArbiter& shared();

  void beginArbitration(AVAudioRoutingArbitrationCategory category, Completion completion);
  void leaveArbitration();

  // Completions of later begins run on a serial queue on `time`, until resetTimeSource(), which
  // lets that queue finish what it was given (so `time` must still be alive then).
  void useTimeSource(dispatch::TimeSource& time);
  void resetTimeSource();

  // Completions of later begins are kept until releaseHeldCompletions(), which stops holding and
  // hands them on as begin would have; it returns how many there were. For tests that need a
  // begin still pending while something else happens.
  void holdCompletions();
  std::size_t releaseHeldCompletions();
  std::size_t heldCompletions() const;

  int beginCount() const { return begins_.load(); }
  int leaveCount() const { return leaves_.load(); }
  void resetCounts() {
    begins_.store(0);
    leaves_.store(0);
  }

 private:
  AVAudioRoutingArbiter() = default;
  std::atomic<int> begins_{0};
  std::atomic<int> leaves_{0};
  mutable std::mutex mutex_;
  std::shared_ptr<dispatch::SerialQueue> queue_;  // null: the arbiter's own queue on real time
  bool holding_ = false;
  std::vector<Completion> held_;

  void complete(Completion completion);
};

}  // namespace av
