// A point in time for the engine layer: a sample time at a rate, a host time (in host ticks, see
// ca::AudioGetCurrentHostTime), or both.
#pragma once

#include <cstdint>

#include "coreaudio/types.h"

namespace av {

class AVAudioTime {
 public:
  static AVAudioTime withSampleTime(std::int64_t sampleTime, double sampleRate) { return AVAudioTime(0, false, sampleTime, sampleRate, true); }
  static AVAudioTime withHostTime(std::uint64_t hostTime) { return AVAudioTime(hostTime, true, 0, 0, false); }
  static AVAudioTime withHostTimeAndSampleTime(std::uint64_t hostTime, std::int64_t sampleTime, double sampleRate) {
    return AVAudioTime(hostTime, true, sampleTime, sampleRate, true);
  }
  static AVAudioTime fromTimeStamp(const ca::AudioTimeStamp& ts, double sampleRate);

  bool isHostTimeValid() const { return hostValid_; }
  bool isSampleTimeValid() const { return sampleValid_; }
  std::uint64_t hostTime() const { return hostTime_; }
  std::int64_t sampleTime() const { return sampleTime_; }
  double sampleRate() const { return sampleRate_; }
  ca::AudioTimeStamp audioTimeStamp() const;

  // Host ticks for a duration in seconds and back (negative or non-finite seconds give 0).
  static std::uint64_t hostTimeForSeconds(double seconds);
  static double secondsForHostTime(std::uint64_t hostTime);

 private:
  AVAudioTime(std::uint64_t host, bool hostValid, std::int64_t sample, double rate, bool sampleValid)
      : hostTime_(host), sampleTime_(sample), sampleRate_(rate), hostValid_(hostValid), sampleValid_(sampleValid) {}
  std::uint64_t hostTime_;
  std::int64_t sampleTime_;
  double sampleRate_;
  bool hostValid_;
  bool sampleValid_;
};

}  // namespace av
