// MacMutedSystemCapture: takes the system's audio away from the speakers and feeds it to the live
// session.
//
// acquireMute() creates a private process tap of every process but this one, stereo and muted:
// from then on the user hears nothing of the system's own sound. startCapture() wraps the tap in a
// private aggregate device ("Marlo Live Capture", uid "com.marlo.live.capture." + a new upper-case
// UUID) and runs an IO procedure on it that feeds a MutedCaptureContext (ring, worker, silence
// gate, session). stopCapture() takes that down again and keeps the tap; releaseMute() also
// destroys the tap, and the system's audio is audible again.
//
//   state      tapID   aggregate, procedure, context   the user hears
//   idle       0       none                            the system's audio
//   muted      set     none                            nothing of the system's audio
//   capturing  set     all three                       only this application's output
//
// Errors (LiveError; a coreAudio error carries the operation and the status):
//   acquireMute   coreAudio "Resolve current process audio object", "AudioHardwareCreateProcessTap"
//                 (the engine turns exactly this one into the permission failure), "Read process
//                 tap format", "Read process tap UID"; message "Process tap must use 32-bit float
//                 PCM", "The process tap did not provide a capture UID". A format or UID failure
//                 destroys the new tap again.
//   startCapture  message "The muted system-audio tap is not available"; errors of stopCapture;
//                 coreAudio "AudioHardwareCreateAggregateDevice", "Read process tap format",
//                 "Create Apple Core Audio capture IOProc", "Start Apple Core Audio capture";
//                 message "The process tap exposed an invalid capture format", "Unable to create
//                 the native capture conversion path", "Unable to create the Apple Core Audio
//                 capture IOProc". A failure after the device exists undoes the partial capture
//                 (stop, destroy the procedure, stop the worker, destroy the device; statuses
//                 ignored) and keeps the tap.
//   stopCapture   coreAudio "AudioHardwareDestroyAggregateDevice" (everything is cleared anyway).
//   releaseMute   the error of stopCapture, else coreAudio "AudioHardwareDestroyProcessTap"; the
//                 tap is destroyed even when stopping failed. A tap that cannot be destroyed is
//                 kept (tapID() stays set: the user is still muted) and logged
//                 "operation=release-mute state=tap-kept"; the next releaseMute() tries again, and
//                 so does the next acquireMute(), which then makes a fresh tap, or keeps using the
//                 old one if it still cannot go ("operation=acquire-mute state=tap-kept").
//                 A tap the audio system no longer has (kAudioHardwareBadObjectError: its sound
//                 server went, say) mutes nothing any more: it is forgotten as if destroyed
//                 (logged "operation=... state=tap-gone") and is no error.
// A failing worker is no error of these calls: it logs "operation=capture-worker state=failed
// reason=..." and reports MacSystemAudioRouteChange{captureConfiguration, the aggregate device,
// the message} through the change handler, on the worker's queue.
//
// The IO procedure's client data (the context) is held by its own reference, released only once
// AudioDeviceDestroyIOProcID returned or the aggregate device was destroyed. If both fail the
// procedure may still run, so the context is kept for the life of the process (without its
// session) and that is logged once.
//
// Threads: every member but the change handler's call is used from one executor (the engine's),
// never concurrently. The change handler is exchanged under a lock and may be replaced while the
// worker reports. The handler must only post: stopping waits for the worker, which may be calling
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Audio/MacSystemAudioRouteChangeSlot.h"
#include "coreaudio/types.h"
#include "dispatch/time_source.h"
#include "foundation/log.h"

namespace marlo {

class LiveSessionHandle;
class MutedCaptureContext;

class MacMutedSystemCapture {
 public:
  static constexpr const char* kTapName = "Marlo Live Muted System Capture";
  static constexpr const char* kAggregateName = "Marlo Live Capture";
  static constexpr const char* kAggregateUIDPrefix = "com.marlo.live.capture.";

  // The worker's queue and its 1 ms sleeps run on `time`, which must outlive this object.
  explicit MacMutedSystemCapture(dispatch::TimeSource& time = dispatch::systemTime());
  // releaseMute(), its errors ignored.
  ~MacMutedSystemCapture();
  MacMutedSystemCapture(const MacMutedSystemCapture&) = delete;
  MacMutedSystemCapture& operator=(const MacMutedSystemCapture&) = delete;

  // Stores the change handler (replacing any earlier one, also when a tap is held already) and
  // creates the muted tap unless one is held.
  void acquireMute(MacSystemAudioRouteChangeHandler onChange);
  // Tears down a running capture first, then builds the device, the context and the IO procedure
  // and starts capturing into `session`. Requires a held tap.
  void startCapture(std::shared_ptr<LiveSessionHandle> session);
  // Stops and removes what startCapture built; keeps the tap.
  void stopCapture();
  // stopCapture(), then destroys the tap.
  void releaseMute();

  // The process tap; 0 when none is held.
  ca::AudioObjectID tapID() const { return tapID_; }
  // The running capture's aggregate device; 0 when none.
  ca::AudioObjectID aggregateDeviceID() const { return aggregateDeviceID_; }
  // Host time (ns) of the last captured buffer that held sound, 0 when none did yet; nothing
  // when no capture runs.
  std::optional<std::uint64_t> lastSignalTimeNs() const;

 private:
  // Stops and destroys the capture's pieces in order; returns the status of destroying the
  // aggregate device (0 when there was none).
  ca::OSStatus tearDownCapture();
  void destroyNewTap(ca::AudioObjectID tap);
  // Destroys the held tap and forgets it; on failure keeps it, marks it and logs.
  ca::OSStatus destroyHeldTap(const char* operation);

  dispatch::TimeSource& time_;
  foundation::Logger logger_;
  ca::AudioObjectID tapID_ = 0;
  std::optional<std::string> tapUID_;
  bool tapDestroyFailed_ = false;  // the held tap outlived a release that tried to destroy it
  ca::AudioObjectID aggregateDeviceID_ = 0;
  ca::AudioDeviceIOProcID captureIOProcID_ = nullptr;
  std::shared_ptr<MutedCaptureContext> captureContext_;
  // The IO procedure's reference to its client data (see above).
  std::shared_ptr<MutedCaptureContext> ioProcClientData_;
  // Shared with the worker's failure reports, which hold it weakly.
  std::shared_ptr<MacSystemAudioRouteChangeSlot> onChange_ = std::make_shared<MacSystemAudioRouteChangeSlot>();
};

}  // namespace marlo
