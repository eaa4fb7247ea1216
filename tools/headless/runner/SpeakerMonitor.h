// What the default output device plays, recorded through an unmuted tap (on the desktop's sound
// server: the default sink's monitor), with the host time of the recording's first frame, and
// how much of it held sound.
//
// Written to its file as it is made: the IO procedure copies into a ring of a few seconds, plus
// the backlog a held-up server may hand over at once (it never allocates nor waits), a writer
// thread of the monitor's own drains the ring to the WAV file every 20 ms, bringing the header
// up to date each time. So the file is a valid WAV of
// everything heard so far whenever the process ends, and memory does not grow with the run's
// length. Should the writer fall behind by the whole ring, what does not fit is dropped and
// counted, and finish() reports it (a recording with a gap would misplace everything after it).
// A silent stream of our own plays on the device for as long as the recording runs (see start()).
//
// Where frame 0 sits in host time: a sound server hands a monitor's frames over once they were
// played (it holds back what it rendered ahead, since a rewind may still change it), so each
// buffer's last frame was heard shortly before the buffer arrived: frame 0 at the arrival time
// minus the frames up to the buffer's end. Arrivals are late by a varying amount, and now and
// then a sink changing how far it renders ahead hands frames over before they play; the median
// of the newest buffers' figures stands for the recording (on a quiet machine they agree within
// a millisecond over a run). The input time the server reports with each buffer is no use here:
// its latency figure counts what a sink renders ahead and lags the sink's changes by seconds.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FrameRing.h"
#include "HeadlessAudio.h"
#include "coreaudio/types.h"

namespace headless {

class SpeakerMonitor {
 public:
  // Null with *error when the tap, its aggregate, its IO procedure or the file at `path` cannot be
  // made or started.
  static std::unique_ptr<SpeakerMonitor> start(const std::string& path, std::string* error);
  ~SpeakerMonitor();
  SpeakerMonitor(const SpeakerMonitor&) = delete;
  SpeakerMonitor& operator=(const SpeakerMonitor&) = delete;

  double rate() const { return rate_; }
  // How many frames the device played in buffers that held sound (a sample above digital
  // silence) so far. Any thread.
  std::uint64_t heardFrames() const { return heardFrames_.load(std::memory_order_relaxed); }
  // The silent stream's device and IO procedure (see start()), until stop().
  ca::AudioObjectID silentDevice() const { return device_; }
  ca::AudioDeviceIOProcID silentProc() const { return silentProc_; }
  // The host time (ns) at which the recording's frame 0 was heard, from the newest buffers; 0
  // until a buffer came.
  std::uint64_t startHostNs() const;
  // The host time (ns) up to which the recording holds what the device played: startHostNs()
  // plus the frames handed over so far; 0 until a buffer came.
  std::uint64_t recordedUntilHostNs() const;
  // How far startHostNs() may sit from the truth, from the same buffers: the median's distance
  // to their 10th percentile. A buffer that arrived promptly shows where frame 0 really is; the
  // lowest tenth is left out, as that is where the rare early handovers land.
  std::uint64_t startUncertaintyNs() const;
  // Stops the recording and tears the tap down (once; later calls do nothing).
  void stop();
  // Stops, writes what is left and closes the file; false with *error when a write failed or
  // frames had to be dropped.
  bool finish(std::string* error);

 private:
  SpeakerMonitor() = default;
  std::vector<std::int64_t> sortedFigures() const;
  void drain();  // the writer thread's: the ring's frames to the file
  void writeLoop();
  static ca::OSStatus ioProc(ca::AudioObjectID, const ca::AudioTimeStamp*, const ca::AudioBufferList* in,
                             const ca::AudioTimeStamp* inTime, ca::AudioBufferList*, const ca::AudioTimeStamp*,
                             void* client);

  static constexpr float kHeardAbove = 1e-6f;  // what digital silence stays within
  double rate_ = 0;
  std::atomic<std::uint64_t> heardFrames_{0};
  ca::AudioObjectID device_ = 0;
  ca::AudioDeviceIOProcID silentProc_ = nullptr;
  ca::AudioObjectID tap_ = 0;
  ca::AudioObjectID aggregate_ = 0;
  ca::AudioDeviceIOProcID proc_ = nullptr;
  std::unique_ptr<FrameRing> ring_;  // made at start, for a few seconds at the tap's rate
  std::unique_ptr<AudioFileWriter> file_;
  bool writeFailed_ = false;                // the writer thread's, read after it ended
  std::mutex wake_;
  std::condition_variable wakeUp_;
  bool stopping_ = false;                   // under wake_
  std::thread writer_;
  static constexpr std::size_t kFigures = 101;  // the newest buffers' frame-0 figures (ns)
  std::array<std::atomic<std::int64_t>, kFigures> figures_{};
  std::atomic<std::size_t> figureCount_{0};
};

}  // namespace headless
