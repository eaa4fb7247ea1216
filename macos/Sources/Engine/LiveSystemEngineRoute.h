// LiveSystemEngineRoute: the engine's route in the program, the system-audio route (routing
// arbitration, the muted capture, the device monitor and the stem playback graph with its mix)
// behind LiveEngineRoute.
//
// Each member is one call of the system route (see LiveEngineRoute.h for what the engine
// expects); errors are its own. Changes of the monitor, the capture and the graph reach the
// engine through the handler of startMonitoring, which stopMonitoring clears, so a graph still
// reporting while the engine stopped listening finds no one.
//
// Threads: as LiveEngineRoute: every member on the engine's executor, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Audio/LivePitchShift.h"
#include "Audio/MacNativeMix.h"
#include "Audio/MacStemPlaybackGraph.h"
#include "Audio/MacSystemAudioRoute.h"
#include "Engine/LiveEngineRoute.h"
#include "dispatch/time_source.h"

namespace marlo {

class LiveSystemEngineRoute final : public LiveEngineRoute {
 public:
  // Every capture worker, monitor and graph runs on `time`, which must outlive the route. Each
  // new graph gets `pitchShift` (null: no key shift).
  explicit LiveSystemEngineRoute(LivePitchShiftProviderFactoryRef pitchShift,
                                 dispatch::TimeSource& time = dispatch::systemTime());
  // Stops the graph, then the system route's own teardown: monitor, capture and tap (normal
  // audio returns), arbitration.
  ~LiveSystemEngineRoute() override;
  LiveSystemEngineRoute(const LiveSystemEngineRoute&) = delete;
  LiveSystemEngineRoute& operator=(const LiveSystemEngineRoute&) = delete;

  // The parts, for diagnostics and tests.
  MacSystemAudioRoute& systemRoute() { return route_; }
  const std::shared_ptr<MacStemPlaybackGraph>& playback() const { return route_.playback(); }
  const MacNativeMix& mix() const { return route_.mix(); }

  // The mix a graph plays for the engine's mix.
  static MacNativeMix nativeMix(const LiveEngineMix& mix);

  // LiveEngineRoute
  bool routingArbitrationActive() const override;
  void beginRoutingArbitration(dispatch::Job completion) override;
  void markRoutingArbitrationActive() override;
  void leaveRoutingArbitration() override;
  void leaveUnmarkedRoutingArbitration() override;
  OutputDeviceDescriptor defaultOutputDevice() override;
  // Not running or a refused operation is the audio system's refusal; the cause is its backend's.
  AudioFailure describeAudioFailure(std::int32_t status) const override;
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
  MacSystemAudioRoute route_;
};

}  // namespace marlo
