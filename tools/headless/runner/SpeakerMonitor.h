// What the default output device plays, recorded through an unmuted tap (on the desktop's sound
// server: the default sink's monitor), with the host time of the recording's first frame.
//
// The IO procedure copies into a buffer sized at start for `capacitySeconds` (it never
// allocates; what comes after is dropped and counted). The first frame's host time is the one
// the newest buffer implies (its input host time minus the frames before it): a sound server's
// sink that renders ahead in large blocks at first hands its first buffers over with a latency
// that does not hold for them, and settles within a second or two.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coreaudio/types.h"

namespace headless {

class SpeakerMonitor {
 public:
  // Null with *error when the tap, its aggregate or its IO procedure cannot be made or started.
  static std::unique_ptr<SpeakerMonitor> start(double capacitySeconds, std::string* error);
  ~SpeakerMonitor();
  SpeakerMonitor(const SpeakerMonitor&) = delete;
  SpeakerMonitor& operator=(const SpeakerMonitor&) = delete;

  double rate() const { return rate_; }
  // The host time (ns) of the recording's frame 0 as the newest buffer places it; 0 until a
  // buffer with a valid host time came.
  std::uint64_t startHostNs() const;
  // Stops the recording and tears the tap down (once; later calls do nothing).
  void stop();
  // Stops, then writes what was recorded as a float stereo WAV.
  bool write(const std::string& path, std::string* error);
  std::uint64_t droppedFrames() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  SpeakerMonitor() = default;
  static ca::OSStatus ioProc(ca::AudioObjectID, const ca::AudioTimeStamp*, const ca::AudioBufferList* in,
                             const ca::AudioTimeStamp* inTime, ca::AudioBufferList*, const ca::AudioTimeStamp*,
                             void* client);

  double rate_ = 0;
  ca::AudioObjectID device_ = 0;
  ca::AudioDeviceIOProcID silentProc_ = nullptr;
  ca::AudioObjectID tap_ = 0;
  ca::AudioObjectID aggregate_ = 0;
  ca::AudioDeviceIOProcID proc_ = nullptr;
  std::vector<float> samples_;           // interleaved stereo, sized at start
  std::atomic<std::size_t> frames_{0};   // written (release after the samples)
  std::atomic<std::int64_t> startNs_{0}; // frame 0's host time by the newest buffer; 0 none yet
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace headless
