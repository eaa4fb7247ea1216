// The live engine's view of the audio route: the muted capture, the stem playback graph, the
// device monitor, the mix and the platform's routing arbitration, as the engine drives them.
// LiveSystemEngineRoute serves it in the program; tests script a fake.
//
// Threads: every member is called on the engine's executor only, one call at a time, except the
// two callbacks the engine hands in, which the route may call from any thread:
//   - the completion of beginRoutingArbitration (the arbiter's completion thread, or inline);
//   - the change handler of startMonitoring (the monitor's queue, the capture worker, the
//     playback graph's queues and the inference thread). Both must only hand off.
// Members marked "throws" raise LiveError or PlatformError (any std::exception is read as one by
// LiveEngineError::fromCurrentException); the others never throw.
//
// Sessions: the route keeps the session it is given (capture and graph hold it) until
// stopCapture(), discardPlayback() or stop() let go of it; the engine releases its own
// reference only afterwards, off its executor, because the last release joins the session's
// inference thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Audio/MacSystemAudioRouteChange.h"
#include "Audio/OutputDeviceDescriptor.h"
#include "Models/LiveStem.h"
#include "dispatch/job.h"

namespace marlo {

class LiveSessionHandle;

// The mix the graph plays: five stem gains in LiveStem order, the master gain and the key shift.
struct LiveEngineMix {
  std::array<float, kLiveStemCount> stemGains{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  float masterGain = 1.0f;
  std::int64_t pitchShiftSemitones = 0;
  bool operator==(const LiveEngineMix&) const = default;
};

// Plain reads of the graph's playback words; all 0 or false without a graph.
struct LivePlaybackState {
  bool playerStarted = false;
  std::uint64_t activePlaybackEpoch = 0;
  std::uint64_t playbackStartedAtNs = 0;
  bool operator==(const LivePlaybackState&) const = default;
};

class LiveEngineRoute {
 public:
  using ChangeHandler = std::function<void(const MacSystemAudioRouteChange&)>;

  virtual ~LiveEngineRoute() = default;

  // Routing arbitration. The engine begins it when it is not active and waits for the
  // completion (posted back to its executor); it then marks it active only when the start or
  // rebuild that asked is still current, and otherwise leaves it at once through
  // leaveUnmarkedRoutingArbitration (the flag was never set, yet the arbiter was asked to begin).
  // leaveRoutingArbitration tells the arbiter and clears the flag when the flag is set.
  virtual bool routingArbitrationActive() const = 0;
  virtual void beginRoutingArbitration(dispatch::Job completion) = 0;
  virtual void markRoutingArbitrationActive() = 0;
  virtual void leaveRoutingArbitration() = 0;
  virtual void leaveUnmarkedRoutingArbitration() = 0;

  // The default output device, described; throws.
  virtual OutputDeviceDescriptor defaultOutputDevice() = 0;

  // The audio system's own account of a status it failed with: whether that is its refusal, which
  // no permission explains (it is not running, say no sound server, or refused the operation
  // itself), and its cause in words (empty when it says no more than the status). The default
  // knows neither.
  struct AudioFailure {
    bool refusedByAudioSystem = false;
    std::string cause;
  };
  virtual AudioFailure describeAudioFailure(std::int32_t status) const {
    (void)status;
    return {};
  }

  // The muted tap and the capture into a session. acquireMute throws; 0 means no tap.
  virtual void acquireMute() = 0;
  virtual std::uint32_t tapID() const = 0;
  virtual void startCapture(const std::shared_ptr<LiveSessionHandle>& session) = 0;  // throws
  virtual void stopCapture() = 0;                                                     // throws
  // A captured signal not later than `nowNs` and at most `maximumAgeNs` old (host ns).
  virtual bool hasRecentSourceSignal(std::uint64_t nowNs, std::uint64_t maximumAgeNs) const = 0;

  // Device monitoring; startMonitoring throws and keeps the previous monitor on failure.
  virtual void startMonitoring(const OutputDeviceDescriptor& device, ChangeHandler onChange) = 0;
  virtual void stopMonitoring() = 0;

  // Playback. rebuildPlayback stops the current graph, then configures and starts a new one
  // silent with the current mix (throws). setMix replaces the route's mix and hands it to the
  // graph with the ramp. activatePlayback and stopPlayback run synchronously on the graph's
  // queue. discardPlayback stops the graph and drops it.
  virtual void rebuildPlayback(const std::shared_ptr<LiveSessionHandle>& session,
                               const OutputDeviceDescriptor& device) = 0;
  virtual void setMix(const LiveEngineMix& mix, double rampMilliseconds) = 0;
  virtual bool hasPlayback() const = 0;
  virtual LivePlaybackState playbackState() const = 0;
  virtual bool activatePlayback() = 0;
  virtual void stopPlayback() = 0;
  virtual void discardPlayback() = 0;
  virtual std::optional<std::string> configuredPitchShiftProvider() const = 0;
  virtual double configuredPitchShiftLatencyMs() const = 0;
  // The master mixer's output presentation latency in seconds; 0 without a graph.
  virtual double outputPresentationLatencySeconds() const = 0;

  // Readers for the tick.
  virtual bool isOutputStarved() const = 0;
  virtual std::optional<double> outputPeakDBFS() const = 0;
  virtual std::uint64_t retainedFrames() const = 0;
  virtual std::uint64_t scheduledFrames() const = 0;

  // Tears the graph down, stops the capture and releases the mute (normal audio returns), even
  // when a step fails; throws the first error.
  virtual void stop() = 0;
};

}  // namespace marlo
