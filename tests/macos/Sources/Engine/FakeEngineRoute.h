// A scriptable LiveEngineRoute for the engine's tests: no audio, every answer set by the test,
// every call recorded in order ("acquireMute", "rebuildPlayback", "setMix 5", ...).
//
// Playback is a flag and three words: rebuildPlayback() makes a "graph" that keeps the session
// (and reports `heartbeatsOnRebuild` renders into it, as a started graph's tap would);
// activatePlayback() starts the player at the clock's host time with a new epoch;
// stopPlayback() stops it; render() reports one render time into the graph's session. The route
// holds the capture's and the graph's session references exactly as long as the real route
// would, so a test can see when the engine's release runs.
//
// Two knobs let a run reach live without a script: `sourcePlaying` makes the capture report a
// signal at every read while it runs, and `rendering` makes every read of isOutputStarved()
// render one buffer at the clock's time (as the graph's tap keeps doing while it plays).
//
// Thread-safe: the engine calls it on its actor while the test scripts it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Engine/LiveEngineRoute.h"
#include "Models/LiveError.h"
#include "dispatch/clock.h"

namespace marlo::fakes {

class FakeEngineRoute final : public LiveEngineRoute {
 public:
  enum class Step { acquireMute, startCapture, stopCapture, startMonitoring, rebuildPlayback, stop };

  struct Knobs {
    OutputDeviceDescriptor device{73, "fake-out", "Fake Output", 48'000, 512, 48, 16};
    std::optional<LiveError> deviceError;      // every defaultOutputDevice() throws it
    bool holdArbitration = false;              // completions wait for completeArbitration()
    std::uint32_t tapOnAcquire = 42;
    std::uint64_t heartbeatsOnRebuild = 2;
    bool activationStarts = true;
    std::uint64_t lastSourceSignalNs = 0;      // 0: no signal yet
    bool outputStarved = false;
    std::uint64_t retainedFrames = 0;
    std::uint64_t scheduledFrames = 0;
    std::optional<double> outputPeakDBFS;
    double presentationLatencySeconds = 0.0;
    std::optional<std::string> pitchShiftProvider;
    double pitchShiftLatencyMs = 0.0;
    bool sourcePlaying = false;
    bool rendering = false;
  };

  explicit FakeEngineRoute(const dispatch::Clock& clock);
  FakeEngineRoute(const dispatch::Clock& clock, Knobs knobs);
  ~FakeEngineRoute() override;

  // Scripting, from any thread.
  void change(const std::function<void(Knobs&)>& edit);
  Knobs knobs() const;
  void failNext(Step step, LiveError error);
  // Completes the oldest held arbitration (on the calling thread); false when none is held.
  bool completeArbitration();
  std::size_t heldArbitrations() const;
  // Reports one render at `hostNs` (0: now) into the graph's session; false without a graph.
  bool render(std::uint64_t hostNs = 0);
  // Raises a change through the handler of the running monitor; false when none runs.
  bool emit(const MacSystemAudioRouteChange& change);
  // The tap disappears (as if destroyed behind the route's back).
  void loseTap();
  // Sets the arbitration flag behind the engine's back (as if it had been left elsewhere).
  void setArbitrationActive(bool active);

  std::vector<std::string> calls() const;
  void clearCalls();
  LiveEngineMix mix() const;
  // References the capture and the graph hold on sessions now (0, 1 or 2).
  long sessionReferencesHeld() const;
  bool monitoring() const;

  // LiveEngineRoute
  bool routingArbitrationActive() const override;
  void beginRoutingArbitration(dispatch::Job completion) override;
  void markRoutingArbitrationActive() override;
  void leaveRoutingArbitration() override;
  void leaveUnmarkedRoutingArbitration() override;
  OutputDeviceDescriptor defaultOutputDevice() override;
  void acquireMute() override;
  std::uint32_t tapID() const override;
  void startCapture(const std::shared_ptr<LiveSessionHandle>& session) override;
  void stopCapture() override;
  bool hasRecentSourceSignal(std::uint64_t nowNs, std::uint64_t maximumAgeNs) const override;
  void startMonitoring(const OutputDeviceDescriptor& device, ChangeHandler onChange) override;
  void stopMonitoring() override;
  void rebuildPlayback(const std::shared_ptr<LiveSessionHandle>& session, const OutputDeviceDescriptor& device) override;
  void setMix(const LiveEngineMix& mix, double rampMilliseconds) override;
  bool hasPlayback() const override;
  LivePlaybackState playbackState() const override;
  bool activatePlayback() override;
  void stopPlayback() override;
  void discardPlayback() override;
  std::optional<std::string> configuredPitchShiftProvider() const override;
  double configuredPitchShiftLatencyMs() const override;
  double outputPresentationLatencySeconds() const override;
  bool isOutputStarved() const override;
  std::optional<double> outputPeakDBFS() const override;
  std::uint64_t retainedFrames() const override;
  std::uint64_t scheduledFrames() const override;
  void stop() override;

 private:
  // The caller holds mutex_.
  void record(std::string call) const;
  void throwIfScripted(Step step);
  void renderLocked(std::uint64_t hostNs) const;

  const dispatch::Clock& clock_;
  mutable std::mutex mutex_;
  Knobs knobs_;
  mutable std::vector<std::string> calls_;
  std::vector<std::pair<Step, LiveError>> failures_;
  std::vector<dispatch::Job> heldArbitrations_;
  bool arbitrationActive_ = false;
  std::uint32_t tapID_ = 0;
  std::shared_ptr<LiveSessionHandle> captureSession_;
  std::shared_ptr<LiveSessionHandle> graphSession_;
  LivePlaybackState playback_;
  std::uint64_t epochs_ = 0;
  LiveEngineMix mix_;
  std::shared_ptr<ChangeHandler> handler_;
};

}  // namespace marlo::fakes
