// MacSystemAudioPermissionProbe: finds out whether this application may record the system's
// audio by trying it. It creates a throw-away process tap of all system audio (unmuted, so nothing
// changes for the user), has the tap manager capture from it for up to 30 seconds, and destroys
// the tap again. Access is granted when tapped input arrived and everything was torn down cleanly;
// any other outcome is denied. It never throws.
//
// A tap that cannot be destroyed is reported to telemetry as a warning ("Marlo Live could not
// release its permission tap", fingerprint live / setup / destroy-system-audio-permission-tap /
// status; context component, operation, tap_id, os_status) and makes the answer denied.
//
// Threads: the probe runs on the executor it is given, whose thread waits in the calls into the
// audio system (making and destroying the tap, starting and stopping the capture), as long as the
// sound server takes to answer: the application gives it a queue of its own and takes the answer
// back to the main thread (LiveOffMainPermissionProbe.h); tests give it a virtual-time executor.
// The capture's waits for input are timers there and its silent output runs on a queue of its
// own. requestAccess() may be called from any thread; the answer arrives on the executor. One
// probe may answer several requests, one after another or at once.
#pragma once

#include <atomic>
#include <memory>

#include "Models/LiveSystemAudioPermissionResult.h"
#include "Support/LiveTelemetryReporting.h"
#include "coreaudio/types.h"
#include "dispatch/executor.h"
#include "dispatch/job.h"

namespace marlo {

// What the probe needs of the audio system.
class LiveSystemAudioTapManaging {
 public:
  struct PermissionTap {
    ca::OSStatus status = 0;
    ca::AudioObjectID tapID = 0;  // may be set even when the status is not 0
  };
  using CaptureCompletion = dispatch::UniqueFunction<void(ca::OSStatus)>;

  virtual ~LiveSystemAudioTapManaging() = default;

  // Creates the probe's tap.
  virtual PermissionTap createPermissionTap() = 0;
  // Captures from the tap on `executor` and completes there, exactly once, with 0 when input
  // arrived and everything it built was torn down, else a non-zero status. Cancelling `token`
  // ends the wait early; the teardown still runs. Called on `executor`.
  virtual void startPermissionCapture(ca::AudioObjectID tapID, dispatch::Executor& executor,
                                      const dispatch::TaskToken& token, CaptureCompletion completion) = 0;
  // Destroys the tap; its status.
  virtual ca::OSStatus destroyPermissionTap(ca::AudioObjectID tapID) = 0;
};

// Whether any input buffer with data reached the probe's IO procedure. Silence counts: the
// samples are never looked at. Written on the IO thread (lock-free), read on the executor.
class LiveSystemAudioCaptureObserver {
 public:
  // Notes input when a buffer of the list has a non-null data pointer and a non-zero size.
  void observe(const ca::AudioBufferList* inputData) noexcept;
  bool hasReceivedInput() const noexcept { return hasReceivedInput_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> hasReceivedInput_{false};
};

// The plain IO procedure of the probe's device: observe() with the input, when the client data
// (the observer) is set. Always 0.
ca::OSStatus systemAudioPermissionDeviceIOProc(ca::AudioObjectID device, const ca::AudioTimeStamp* now,
                                               const ca::AudioBufferList* inputData, const ca::AudioTimeStamp* inputTime,
                                               ca::AudioBufferList* outputData, const ca::AudioTimeStamp* outputTime,
                                               void* clientData);

class MacSystemAudioPermissionProbe {
 public:
  using Completion = dispatch::UniqueFunction<void(LiveSystemAudioPermissionResult)>;

  // `executor` and `telemetry` must outlive every request.
  MacSystemAudioPermissionProbe(std::shared_ptr<LiveSystemAudioTapManaging> tapManager, dispatch::Executor& executor,
                                LiveTelemetryReporting& telemetry);

  // Runs one request on the executor and calls `completion` there with the answer. Cancelling
  // `token` cuts the wait for input short: the probe still tears everything down, then answers
  // denied.
  void requestAccess(Completion completion, dispatch::TaskToken token = {});

 private:
  std::shared_ptr<LiveSystemAudioTapManaging> tapManager_;
  dispatch::Executor& executor_;
  LiveTelemetryReporting& telemetry_;
};

}  // namespace marlo
