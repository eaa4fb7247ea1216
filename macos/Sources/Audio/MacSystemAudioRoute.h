// MacSystemAudioRoute: the engine's single door to the audio devices. It owns the muted capture,
// the Core Audio property monitor, the state of the platform's routing arbitration and the handler
// through which every device-level change reaches the engine, the current stem playback graph and
// the mix a new graph starts with; it reads and describes the default output device and answers
// the engine's questions about rendering and source activity.
//
//   part                  made by                           ended by
//   routing arbitration   beginRoutingArbitration() +       leaveRoutingArbitration(), or
//                         markRoutingArbitrationActive()    destruction; a begin never marked:
//                                                           leaveUnmarkedRoutingArbitration()
//   muted tap             acquireMute()                     stop() (through releaseMute)
//   monitor, handler      startMonitoring()                 stopMonitoring(), or the next start
//   capture               startCapture()                    stopCapture() or stop()
//   playback graph        rebuildPlayback()                 the next rebuild (the old graph
//                                                           stopped), discardPlayback() or stop()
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
//     device changes, the capture's worker queue for captureConfiguration, the graph's queue, the
//     inference thread or the engine's notification thread for the graph's changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Audio/CoreAudioRouteMonitor.h"
#include "Audio/LivePitchShift.h"
#include "Audio/MacNativeMix.h"
#include "Audio/MacStemPlaybackGraph.h"
#include "Audio/MacMutedSystemCapture.h"
#include "Audio/MacSystemAudioRouteChangeSlot.h"
#include "Audio/OutputDeviceDescriptor.h"
#include "dispatch/job.h"
#include "dispatch/time_source.h"

namespace marlo {

class LiveSessionHandle;

class MacSystemAudioRoute {
 public:
  using ArbitrationCompletion = dispatch::Job;

  // The capture's worker, the monitors and every graph run on `time`, which must outlive the
  // route. Every graph gets `pitchShiftProviderFactory`.
  explicit MacSystemAudioRoute(LivePitchShiftProviderFactoryRef pitchShiftProviderFactory,
                               dispatch::TimeSource& time = dispatch::systemTime());
  // stopMonitoring(), then stop() with its errors ignored, then leaves arbitration if active and
  // every begin never marked.
  ~MacSystemAudioRoute();
  MacSystemAudioRoute(const MacSystemAudioRoute&) = delete;
  MacSystemAudioRoute& operator=(const MacSystemAudioRoute&) = delete;

  // --- Routing arbitration ---
  // Asks the shared arbiter to begin arbitration (play and record) unless it is active already;
  // `completion` runs once the arbiter answered (its answer is not looked at), or at once when
  // nothing was asked. The caller decides whether the arbitration still serves it and then marks
  // it active, or leaves it.
  void beginRoutingArbitration(ArbitrationCompletion completion);
  void markRoutingArbitrationActive();
  // Tells the arbiter to leave when arbitration is active, and clears the flag.
  void leaveRoutingArbitration();
  // Tells the arbiter to leave a begin that completed but was never marked active (its asker
  // went stale meanwhile), so every begin asked of the arbiter is left once. Does nothing when
  // no such begin is outstanding; the flag is not touched.
  void leaveUnmarkedRoutingArbitration();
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

  // --- Playback ---
  // Stops the current graph, then configures a new one for `session` on `device` with the
  // current mix, its changes going to the change handler. On failure the error propagates and
  // playback() is still the old, stopped graph.
  void rebuildPlayback(std::shared_ptr<LiveSessionHandle> session, const OutputDeviceDescriptor& device);
  // Stops the graph and lets it go.
  void discardPlayback();
  // The current graph (null before the first rebuild); the engine drives playback through it.
  const std::shared_ptr<MacStemPlaybackGraph>& playback() const { return playback_; }
  // Replaces the mix and hands it to the graph with a ramp, so a later rebuild starts from it.
  void setMix(const MacNativeMix& mix, double rampMilliseconds);
  const MacNativeMix& mix() const { return mix_; }

  // --- Readers for the engine's tick ---
  // A started player whose native output has no frame queued.
  bool isOutputStarved() const;
  // The core's last reported output peak in dBFS; none without a session or for a peak of 0.
  std::optional<double> outputPeakDBFS() const;
  // The native output's retained and queued frames; 0 without graph or output.
  std::uint64_t retainedFrames() const;
  std::uint64_t scheduledFrames() const;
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
  // Stops and drops the graph, stops the capture and releases the tap, also when the stop failed.
  // Throws the stop's error, else the release's; a tap that could not be destroyed is still held
  // (tapID() is not 0: the system's audio is still muted) and the next stop or acquireMute()
  // tries again.
  void stop();

 private:
  MacMutedSystemCapture capture_;
  const LivePitchShiftProviderFactoryRef pitchShiftProviderFactory_;
  dispatch::TimeSource& time_;
  std::shared_ptr<MacStemPlaybackGraph> playback_;
  MacNativeMix mix_;
  bool routingArbitrationActive_ = false;
  // Begins asked of the arbiter and neither marked active nor left yet.
  std::uint32_t unmarkedArbitrationBegins_ = 0;
  // Handlers given to the capture hold it weakly, so a change arriving while the route goes away
  // finds nothing to call.
  const std::shared_ptr<MacSystemAudioRouteChangeSlot> changeHandler_ = std::make_shared<MacSystemAudioRouteChangeSlot>();
  std::unique_ptr<CoreAudioRouteMonitor> monitor_;

  // A handler for the capture and the graph that forwards to the change handler while it exists.
  MacSystemAudioRouteChangeHandler forwarder() const;
};

}  // namespace marlo
