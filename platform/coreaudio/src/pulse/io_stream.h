// One started IO procedure: a record stream (an aggregate device over a tap) or a playback
// stream (a sink), driven by libpulse's callbacks on the main-loop thread.
//
// Locking: start() and stop() need the main-loop lock, which also keeps every callback of the
// stream out, so once stop() returns the procedure is not running and will not run again (stop()
// from inside the procedure itself is allowed). start() waits for the server and so must not be
// called on the loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include "coreaudio/types.h"

namespace pulseaudio_backend::detail {

class Client;

class IoStream {
 public:
  enum class Kind { record, playback };
  struct Setup {
    Kind kind = Kind::record;
    ca::AudioObjectID device = 0;
    std::string endpoint;  // the source (record) or sink (playback) by name
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t periodFrames = 480;  // what the stream asks the server for (its request, its fragment)
    // The server's IO cycle, at least one period: a playback request is rendered in pieces of at
    // most this many frames (a request of one cycle in one piece).
    std::uint32_t cycleFrames = 480;
    // Null: a record stream that only paces its source (what it reads is dropped), or a playback
    // stream that plays silence.
    ca::AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    // Playback: each underflow the server reports (it found the stream empty when it came to play
    // it: a buffer written late or not at all) adds one to both; either may be null. Read from
    // any thread.
    std::atomic<std::uint64_t>* underflows = nullptr;
    std::atomic<std::uint64_t>* allUnderflows = nullptr;
  };

  explicit IoStream(Setup setup);
  ~IoStream();  // stops
  IoStream(const IoStream&) = delete;
  IoStream& operator=(const IoStream&) = delete;

  // 0, or the status the server's refusal maps to.
  ca::OSStatus start(Client& client);
  void stop();
  bool running() const { return stream_ != nullptr; }
  // Record streams: calls the procedure once with a buffer of less than one frame (see
  // backend.h), unless that was done already or the stream is stopped.
  void deliverFailure();

 private:
  static void onState(pa_stream* s, void* self);
  static void onRead(pa_stream* s, std::size_t bytes, void* self);
  static void onWrite(pa_stream* s, std::size_t bytes, void* self);
  static void onUnderflow(pa_stream* s, void* self);
  void readAvailable();
  void writeRequested(std::size_t bytes);
  void callInput(const float* frames, std::uint32_t count, std::uint64_t firstHostNs, bool hostValid);
  // Host time (ns) at which the next frame written will be heard, or the first frame of what is
  // queued for reading was captured; 0 while the server has not reported timing.
  std::uint64_t streamHostNs(bool playback) const;
  void release();
  void leave();  // the end of one of our callbacks

  Setup setup_;
  Client* client_ = nullptr;
  pa_context* connection_ = nullptr;  // the stream's own, while it runs
  pa_stream* stream_ = nullptr;
  int depth_ = 0;              // > 0 inside one of our callbacks
  pa_stream* deferred_ = nullptr;  // stopped from inside a callback: released on its way out
  bool started_ = false;          // reached the ready state
  bool writing_ = false;          // between pa_stream_begin_write and pa_stream_write
  bool failureDelivered_ = false;
  std::uint64_t frames_ = 0;   // sample time of the next buffer
  std::vector<float> buffer_;  // silence for holes, and the failure call's data pointer
};

// The target length of a playback stream's queue, in frames: kPlaybackPeriods periods, or one IO
// cycle and kPlaybackPeriods − 1 periods when the cycle is longer than a period.
std::uint32_t playbackTargetFrames(std::uint32_t periodFrames, std::uint32_t cycleFrames);

// The HAL status for a libpulse error.
ca::OSStatus statusForPulseError(int error);

}  // namespace pulseaudio_backend::detail
