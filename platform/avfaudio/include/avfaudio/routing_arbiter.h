// Routing arbitration: a no-op here (there is no other device owner to arbitrate with) that keeps
// the shape callers rely on: begin completes asynchronously, on the arbiter's own serial queue,
// with "the default device did not change" and no error. Counts calls for tests. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "avfaudio/error.h"

namespace av {

enum class AVAudioRoutingArbitrationCategory { playback = 0, playAndRecord = 1, playAndRecordVoice = 2 };

class AVAudioRoutingArbiter {
 public:
  using Completion = std::function<void(bool defaultDeviceChanged, const std::optional<Error>& error)>;

  static AVAudioRoutingArbiter& shared();

  void beginArbitration(AVAudioRoutingArbitrationCategory category, Completion completion);
  void leaveArbitration();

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
};

}  // namespace av
