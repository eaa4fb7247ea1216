// CoreAudioSystemAudioTapManager: the permission probe's tap manager on the audio HAL.
//
// The tap is "Marlo Live System Audio Permission": stereo, every process, private, unmuted.
// A permission capture wraps it in a private aggregate device ("Marlo Live Permission Capture",
// uid "com.marlo.live.permission." + a new upper-case UUID, the tap auto-started with drift
// compensation), registers an IO procedure that only notes whether input arrives, plays silence
// through its own audio engine, starts the device and polls: right after the start, then every
// 25 ms on the executor's clock, for up to 30 s. Then it stops the silent output and tears the
// device down. Its status is the first non-zero of: the start, the wait ('!hog' without input or
// when cancelled), the stop, the procedure's removal and the device's removal. A tap without a
// UID gives -50, a silent output that cannot start 'nrdy' (after removing what was built).
//
// The IO procedure's client data (the observer) is held until the procedure or its device has
// been destroyed; when both removals fail it is kept for the life of the process and that is
// logged once.
//
// Threads: everything but the silent output runs on the executor given to
// startPermissionCapture; the silent output's engine is started and stopped on its own queue,
// made on the time source.
#pragma once

#include "Audio/MacSystemAudioPermissionProbe.h"
#include "dispatch/time_source.h"

namespace marlo {

class CoreAudioSystemAudioTapManager final : public LiveSystemAudioTapManaging {
 public:
  static constexpr const char* kTapName = "Marlo Live System Audio Permission";
  static constexpr const char* kAggregateName = "Marlo Live Permission Capture";
  static constexpr const char* kAggregateUIDPrefix = "com.marlo.live.permission.";

  // The silent output's queue and engine run on `time`, which must outlive this object and every
  // capture it started.
  explicit CoreAudioSystemAudioTapManager(dispatch::TimeSource& time = dispatch::systemTime()) : time_(time) {}

  PermissionTap createPermissionTap() override;
  void startPermissionCapture(ca::AudioObjectID tapID, dispatch::Executor& executor, const dispatch::TaskToken& token,
                              CaptureCompletion completion) override;
  ca::OSStatus destroyPermissionTap(ca::AudioObjectID tapID) override;

 private:
  dispatch::TimeSource& time_;
};

}  // namespace marlo
