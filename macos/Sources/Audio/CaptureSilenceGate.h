// The silence gate of the muted capture: which captured buffers reach the live session.
//
// Sound opens the gate and is pushed; silence is pushed while the gate is open, up to and
// including 500 ms after the last sound (the hangover); the first silent buffer after that closes
// the gate, is dropped and starts a fresh output generation (the caller discards the stem output
// and tells the session of a capture discontinuity); later silent buffers are dropped quietly. So
// the separator never runs on long silences, and each return from silence starts a new
// generation.
//
// Times are host times in nanoseconds. Owned by the capture worker; not thread-safe.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace marlo {

class CaptureSilenceGate {
 public:
  static constexpr std::uint64_t kHangoverNs = 500'000'000;
  // A sample whose magnitude is above this (in single precision) is sound; 1e-6 itself is not.
  static constexpr float kSignalThreshold = 1e-6f;

  enum class Action {
    push,          // hand the buffer to the session
    drop,          // leave it out
    dropAndReset,  // leave it out, discard the stem output and mark a capture discontinuity
  };

  static bool hasSignal(const float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      if (std::fabs(samples[i]) > kSignalThreshold) return true;
    return false;
  }

  // One buffer at host time `timeNs`, sound or silence.
  Action admit(bool signal, std::uint64_t timeNs) {
    if (signal) {
      delivering_ = true;
      hangoverDeadlineNs_ = timeNs + kHangoverNs;
      return Action::push;
    }
    if (!delivering_) return Action::drop;
    if (timeNs <= hangoverDeadlineNs_) return Action::push;
    delivering_ = false;
    return Action::dropAndReset;
  }

  bool isDeliveringContent() const { return delivering_; }
  std::uint64_t contentHangoverDeadlineNs() const { return hangoverDeadlineNs_; }

 private:
  bool delivering_ = false;
  std::uint64_t hangoverDeadlineNs_ = 0;
};

}  // namespace marlo
