// MutedCaptureContext: one started capture's pipeline, from the capture device's IO procedure to
// the live session.
//
//   IO thread   receive(): checks the buffer, interleaves planar or mono input into a
//               preallocated scratch and writes it, stamped with its host time in ns, into the
//               lock-free capture ring (128 chunks of at most 4,096 stereo frames).
//   worker      runWorker() on the serial queue "com.marlo.live.capture-converter": drains the
//               ring (sleeping 1 ms on the time source when it is empty), converts the tap's rate
//               to the session's when they differ, gates silence (CaptureSilenceGate) and pushes
//               the frames into the session.
//
// Failures of the worker end it and go to the failure handler with their message (on the worker
// queue); a ring error from the IO thread ends it the same way ("Apple Core Audio capture failed
// (<status>)"). Dropped ring chunks are no failure: each change of the drop count discards the
// stem output and marks a capture discontinuity once.
//
// Threads
// - receive() runs on the IO thread only: no lock, no allocation; it touches the ring and the
//   scratch and nothing else.
// - start(), stop(), isRunning() and the destructor are the owner's (the engine's executor).
//   lastSignalTimeNs() may be read from any thread (one short lock).
// - The gate and the converter belong to the worker.
//
// Lifetime: the IO procedure's client data is this object, unretained: the owner keeps it alive
// until the procedure is destroyed. stop() and the destructor stop the ring and wait for the
// worker to return; the ring and scratch are freed only by the destructor.
#pragma once

#include <MarloLiveCore.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Audio/CaptureSilenceGate.h"
#include "avfaudio/format.h"
#include "avfaudio/pcm_buffer.h"
#include "coreaudio/types.h"
#include "dispatch/group.h"
#include "dispatch/serial_queue.h"
#include "dispatch/time_source.h"

namespace marlo {

class LiveSessionHandle;

class MutedCaptureContext {
 public:
  using FailureHandler = std::function<void(const std::string& message)>;

  static constexpr std::uint32_t kRingChunks = 128;
  static constexpr std::uint32_t kMaxChunkFrames = 4096;
  static constexpr std::uint32_t kChannels = 2;
  static constexpr std::size_t kRenderSamples = std::size_t{kMaxChunkFrames} * kChannels;  // 8,192 floats
  static constexpr const char* kWorkerQueueLabel = "com.marlo.live.capture-converter";

  // Makes the worker queue, the ring and the scratch, and the session's format (32-bit float
  // interleaved stereo at the session's rate). `sourceFormat` must be 32-bit float interleaved
  // stereo (the tap's rate). Throws LiveError::message("Unable to create the native capture
  // conversion path") when a format, the ring or the scratch cannot be had.
  MutedCaptureContext(std::shared_ptr<LiveSessionHandle> session, const av::AVAudioFormat& sourceFormat,
                      FailureHandler onFailure, dispatch::TimeSource& time = dispatch::systemTime());
  // Stops the ring and waits for the worker if it runs; frees the ring and the scratch.
  ~MutedCaptureContext();
  MutedCaptureContext(const MutedCaptureContext&) = delete;
  MutedCaptureContext& operator=(const MutedCaptureContext&) = delete;

  // The IO procedure's body: always 0. A buffer list without buffers is ignored; a first buffer
  // holding less than one frame or more than 4,096 frames parks -10874 in the ring for the worker.
  ca::OSStatus receive(const ca::AudioBufferList* inputData, const ca::AudioTimeStamp* timestamp) noexcept;

  // Starts the ring and queues the worker.
  void start();
  // Stops the ring and waits until the worker has returned (a no-op when the ring is stopped).
  void stop();
  bool isRunning() const;

  // Host time (ns) of the last buffer that held sound; 0 = never.
  std::uint64_t lastSignalTimeNs() const;

  // Drops the session reference. Only once the worker has returned (after stop()): the context
  // is then kept for its IO procedure alone.
  void releaseSession();

  // Frames the converter's output buffer holds: ceil(model rate × 4,096 ÷ source rate) + 512
  // (4,276 from 48 kHz to 44.1 kHz; 4,608 at equal rates).
  static std::uint32_t converterOutputCapacity(double modelRate, double sourceRate);

 private:
  void runWorker();
  // The silence gate and the push into the session.
  void deliver(const av::AVAudioPCMBuffer& buffer, std::uint64_t hostTimeNs);
  // Ends the output generation and tells the session the captured stream broke.
  void markDiscontinuity();
  void joinWorker();

  std::shared_ptr<LiveSessionHandle> session_;
  dispatch::TimeSource& time_;
  av::AVAudioFormat sourceFormat_;
  av::AVAudioFormat modelFormat_;
  MacCaptureRing* ring_ = nullptr;
  std::vector<float> renderSamples_;  // the IO thread's scratch; never resized after construction
  FailureHandler onFailure_;
  dispatch::Group workerGroup_;

  mutable std::mutex sourceActivityLock_;
  std::uint64_t lastSignalTimeNs_ = 0;  // guarded by sourceActivityLock_

  CaptureSilenceGate gate_;  // the worker's

  // Last, so that it is joined first: its jobs use everything above.
  dispatch::SerialQueue workerQueue_;
};

// The plain IO procedure registered on the capture device; the client data is the context.
ca::OSStatus mutedCaptureDeviceIOProc(ca::AudioObjectID device, const ca::AudioTimeStamp* now,
                                      const ca::AudioBufferList* inputData, const ca::AudioTimeStamp* inputTime,
                                      ca::AudioBufferList* outputData, const ca::AudioTimeStamp* outputTime,
                                      void* clientData);

}  // namespace marlo
