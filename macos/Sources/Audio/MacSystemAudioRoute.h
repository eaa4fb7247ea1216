// MacSystemAudioRoute: the engine's single door to the audio devices. It owns the muted capture,
// the Core Audio property monitor, the state of the platform's routing arbitration and the handler
// through which every device-level change reaches the engine; it reads and describes the default
// output device and answers the engine's questions about source activity.
//
//   part                  made by                           ended by
//   routing arbitration   beginRoutingArbitration() +       leaveRoutingArbitration(), or
//                         markRoutingArbitrationActive()    destruction
//   muted tap             acquireMute()                     stop() (through releaseMute)
//   monitor, handler      startMonitoring()                 stopMonitoring(), or the next start
//   capture               startCapture()                    stopCapture() or stop()
//
// Errors are LiveError (a coreAudio one carries the operation and the status):
//   defaultOutputDevice  coreAudio "Read default output device"; message "No default output device
//                        is available", "The default output device is not available" (its alive
//                        state is not 1; nothing else is read), "The default output device reported
//                        an unusable sample rate" (not finite, or not 32 bits once rounded),
//                        "CoreAudio returned an empty string property" (a null UID or name; an
//                        empty one passes); coreAudio "Read CoreAudio integer property ",
//                        "... floating-point property ", "... string property " + the selector in
//                        decimal ('nsrt' is 1853059700).
//   startMonitoring      coreAudio "Monitor CoreAudio property " + the selector in decimal.
//   acquireMute, startCapture, stopCapture: those of MacMutedSystemCapture.
//   stop                 the capture's stop error if any, else the tap's release error.
//
// Threads: every member is called on the engine's executor, one call at a time. The callbacks
// come from elsewhere and must only post (removals and stops wait for a call in flight, so a
// synchronous hop onto the engine would deadlock):
//   - the completion of beginRoutingArbitration: the arbiter's queue, or inline when arbitration
//     is already active;
//   - the handler of startMonitoring: the monitor's queue "com.marlo.live.core-audio-events" for
//     device changes, the capture's worker queue for captureConfiguration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Audio/CoreAudioRouteMonitor.h"
#include "Audio/MacMutedSystemCapture.h"
#include "Audio/MacSystemAudioRouteChangeSlot.h"
#include "Audio/OutputDeviceDescriptor.h"
#include "dispatch/time_source.h"

namespace marlo {

class LiveSessionHandle;

class MacSystemAudioRoute {
 public:
  using ArbitrationCompletion = std::function<void()>;

  // The capture's worker and the monitors run on `time`, which must outlive the route.
  explicit MacSystemAudioRoute(dispatch::TimeSource& time = dispatch::systemTime());
  // stopMonitoring(), then stop() with its errors ignored, then leaves arbitration if active.
  ~MacSystemAudioRoute();
  MacSystemAudioRoute(const MacSystemAudioRoute&) = delete;
  MacSystemAudioRoute& operator=(const MacSystemAudioRoute&) = delete;

  // --- Routing arbitration ---
  // Asks the shared arbiter to begin arbitration (play and record) unless it is active already;
  // `completion` runs once the arbiter answered (its answer is not looked at), or at once when
  // nothing was asked. The caller decides whether the arbitration still serves it and then marks
  // it active, or leaves it.
  void beginRoutingArbitration(ArbitrationCompletion completion);
  void markRoutingArbitrationActive() { routingArbitrationActive_ = true; }
  // Tells the arbiter to leave when arbitration is active, and clears the flag.
  void leaveRoutingArbitration();
  bool routingArbitrationActive() const { return routingArbitrationActive_; }

  // --- The default output device ---
  // Reads 'dOut' of the system object, then describes that device: alive state, rate, UID, name,
  // buffer size, latency and safety offset, in this order. Throws.
  OutputDeviceDescriptor defaultOutputDevice() const;

  // --- Mute and capture ---
  // Creates the muted tap unless held; the capture's changes go to the current change handler.
  void acquireMute();
  std::uint32_t tapID() const { return capture_.tapID(); }
  void startCapture(std::shared_ptr<LiveSessionHandle> session) { capture_.startCapture(std::move(session)); }
  void stopCapture() { capture_.stopCapture(); }
  MacMutedSystemCapture& capture() { return capture_; }
  const MacMutedSystemCapture& capture() const { return capture_; }

  // --- Monitoring ---
  // Sets the change handler, then starts a new monitor on `device.id` that reports to `onChange`
  // itself; only once it runs is the old monitor stopped. On failure the old monitor stays, the
  // handler stays set, and the error propagates.
  void startMonitoring(const OutputDeviceDescriptor& device, MacSystemAudioRouteChangeHandler onChange);
  // Stops and drops the monitor; clears the change handler.
  void stopMonitoring();
  bool isMonitoring() const { return monitor_ != nullptr; }

  // --- Readers for the engine's tick ---
  // A captured signal at most `maximumAgeNs` before `nowNs` (host ns) and not after it.
  bool hasRecentSourceSignal(std::uint64_t nowNs, std::uint64_t maximumAgeNs) const {
    return isRecentSignal(capture_.lastSignalTimeNs(), nowNs, maximumAgeNs);
  }
  // The rule above for a capture's last signal time (none: no capture; 0: no signal yet).
  static bool isRecentSignal(std::optional<std::uint64_t> lastSignalNs, std::uint64_t nowNs,
                             std::uint64_t maximumAgeNs);
  // 20 × log10(peak) for a peak above 0; none otherwise.
  static std::optional<double> peakDBFS(double peak);

  // --- Teardown ---
  // Stops the capture and releases the tap, also when the stop failed (the system's audio is
  // audible again either way). Throws the stop's error, else the release's.
  void stop();

 private:
  MacMutedSystemCapture capture_;
  dispatch::TimeSource& time_;
  bool routingArbitrationActive_ = false;
  // Handlers given to the capture hold it weakly, so a change arriving while the route goes away
  // finds nothing to call.
  const std::shared_ptr<MacSystemAudioRouteChangeSlot> changeHandler_ = std::make_shared<MacSystemAudioRouteChangeSlot>();
  std::unique_ptr<CoreAudioRouteMonitor> monitor_;
};

}  // namespace marlo
