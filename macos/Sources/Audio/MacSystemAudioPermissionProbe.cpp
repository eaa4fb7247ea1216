/*
 * Answers whether system audio can be recorded by making one full attempt. A job on the executor
 * creates a tap and hands it to the tap manager for capture, and the capture's completion destroys
 * the tap before it answers. The observer and the IO procedure are the audio thread's side: they
 * leave behind a single atomic flag once input data has shown up.
 */
#include "Audio/MacSystemAudioPermissionProbe.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Support/LiveTelemetryEvent.h"

namespace marlo {

namespace {

// Destroys the probe's tap; false (and a telemetry warning) when that failed.
bool destroyTap(LiveSystemAudioTapManaging& tapManager, LiveTelemetryReporting& telemetry, ca::AudioObjectID tap) {
  const ca::OSStatus status = tapManager.destroyPermissionTap(tap);
  if (status == ca::kAudioHardwareNoError) return true;
  const std::string operation = "destroy-system-audio-permission-tap";
  telemetry.capture(LiveTelemetryEvent{
      "Marlo Live could not release its permission tap",
      LiveTelemetryLevel::warning,
      {"live", "setup", operation, std::to_string(status)},
      {{"component", "setup"}, {"operation", operation}, {"tap_id", std::to_string(tap)}, {"os_status", std::to_string(status)}},
  });
  return false;
}

}  // namespace

void LiveSystemAudioCaptureObserver::observe(const ca::AudioBufferList* inputData) noexcept {
  if (!inputData) return;
  // The cap bounds the index whatever buffer count the list claims.
  const std::uint32_t count = std::min(inputData->mNumberBuffers, ca::kAudioBufferListCapacity);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (inputData->mBuffers[i].mData && inputData->mBuffers[i].mDataByteSize > 0) {
      // The release store pairs with the acquire load in hasReceivedInput(). The flag is never set
      // back, so one filled buffer settles the answer and the rest need no look.
      hasReceivedInput_.store(true, std::memory_order_release);
      return;
    }
  }
}

ca::OSStatus systemAudioPermissionDeviceIOProc(ca::AudioObjectID, const ca::AudioTimeStamp*,
                                               const ca::AudioBufferList* inputData, const ca::AudioTimeStamp*,
                                               ca::AudioBufferList*, const ca::AudioTimeStamp*, void* clientData) {
  // The cast is unchecked: the client data must be the observer itself, alive for as long as the
  // procedure can run.
  if (clientData) static_cast<LiveSystemAudioCaptureObserver*>(clientData)->observe(inputData);
  return 0;
}

MacSystemAudioPermissionProbe::MacSystemAudioPermissionProbe(std::shared_ptr<LiveSystemAudioTapManaging> tapManager,
                                                             dispatch::Executor& executor, LiveTelemetryReporting& telemetry)
    : tapManager_(std::move(tapManager)), executor_(executor), telemetry_(telemetry) {}

void MacSystemAudioPermissionProbe::requestAccess(Completion completion, dispatch::TaskToken token) {
  // The request holds what it uses, not the probe, which may go before the answer comes.
  executor_.post([tapManager = tapManager_, &executor = executor_, &telemetry = telemetry_,
                  completion = std::move(completion), token = std::move(token)]() mutable {
    const LiveSystemAudioTapManaging::PermissionTap tap = tapManager->createPermissionTap();
    if (tap.status != ca::kAudioHardwareNoError || tap.tapID == 0) {
      // A tap can come with an error status and would otherwise be left behind. The result is
      // ignored because the answer is denied either way.
      if (tap.tapID != 0) destroyTap(*tapManager, telemetry, tap.tapID);
      completion(LiveSystemAudioPermissionResult::denied);
      return;
    }
    // The completion moves into this callback, so from here on only the callback can answer.
    tapManager->startPermissionCapture(
        tap.tapID, executor, token,
        [tapManager, &telemetry, tapID = tap.tapID, completion = std::move(completion)](ca::OSStatus captured) mutable {
          // Destroying comes first and in its own statement, so a failed capture still releases
          // the tap. A capture status of 0 with a failed destroy gives denied.
          const bool released = destroyTap(*tapManager, telemetry, tapID);
          completion(released && captured == ca::kAudioHardwareNoError ? LiveSystemAudioPermissionResult::granted
                                                                       : LiveSystemAudioPermissionResult::denied);
        });
  });
}

}  // namespace marlo
