// A playback graph over a fake session and a simulated output device, on one virtual-time driver.
//
// The fake session writes on the capturing thread (the test's), its output rate equals the
// device rate (no converter between player and sink), and its masks add up to 1, so with every
// gain at 1 the device plays exactly what the test captured. The sink records from the start.
// Changes the graph reports are recorded.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "Audio/MacStemPlaybackGraph.h"
#include "Engine/LiveSessionHandle.h"
#include "FakeLiveSession.h"
#include "avfaudio/faults.h"
#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "dispatch/virtual_time_driver.h"
#include "simaudio/server.h"
#include "test_dir.h"

namespace marlo::testing {

using namespace std::chrono_literals;

struct PlaybackRigOptions {
  // Millisecond-aligned device timing at 48 kHz, so host times fall on whole frames.
  simaudio::OutputDeviceSpec device{.sampleRate = 48000, .bufferFrames = 480, .latencyFrames = 48, .safetyOffsetFrames = 96};
  std::uint32_t sessionRate = 48000;
  std::uint32_t targetDelayFrames = 4800;  // the lead: 100 ms
  LivePitchShiftProviderFactoryRef factory = LivePitchShiftProviders::active();
  LiveSessionCalls calls = fakelive::fakeLiveSessionCalls();
};

class PlaybackRig {
 public:
  explicit PlaybackRig(PlaybackRigOptions options = {}) : options_(std::move(options)) {
    av::faults::resetFaults();
    fakelive::FakeLiveCore::shared().reset();
    fakelive::SessionSettings settings;
    settings.targetDelayFrames = options_.targetDelayFrames;
    fakelive::FakeLiveCore::shared().setSessionSettings(settings);
    simaudio::Server::Config config;
    config.driver = &driver;
    server = simaudio::Server::create(config);
    backend.emplace(server);
    device = server->addOutputDevice(options_.device);
    server->recordToMemory(device);
    for (const LiveModelProfile& p : LiveModelProfile::all()) dir.write("models/" + p.filename, "");
    configuration.sdkRoot = dir.path();
    session = std::make_shared<LiveSessionHandle>(configuration, LiveModelProfile::medium(), LiveChunkMode::chunk32X,
                                                  options_.sessionRate, 512, options_.calls);
    graph = std::make_shared<MacStemPlaybackGraph>(options_.factory, driver);
  }
  ~PlaybackRig() {
    graph.reset();
    session.reset();
    backend.reset();
    server.reset();
    av::faults::resetFaults();
    fakelive::FakeLiveCore::shared().reset();
  }
  PlaybackRig(const PlaybackRig&) = delete;
  PlaybackRig& operator=(const PlaybackRig&) = delete;

  OutputDeviceDescriptor descriptor() const {
    return OutputDeviceDescriptor{device,
                                  "sim-output",
                                  "Simulated Output",
                                  static_cast<std::uint32_t>(options_.device.sampleRate),
                                  options_.device.bufferFrames,
                                  options_.device.latencyFrames,
                                  options_.device.safetyOffsetFrames};
  }
  void configure(const MacNativeMix& mix = {}) { configure(descriptor(), mix); }
  void configure(const OutputDeviceDescriptor& d, const MacNativeMix& mix) {
    graph->configure(session, d, mix, [this](const MacSystemAudioRouteChange& c) {
      std::lock_guard hold(changesMutex_);
      changes_.push_back(c);
    });
  }
  std::vector<MacSystemAudioRouteChange> changes() const {
    std::lock_guard hold(changesMutex_);
    return changes_;
  }

  fakelive::FakeLiveSession& fake() { return *fakelive::FakeLiveCore::from(session->raw()); }
  std::uint32_t rate() const { return static_cast<std::uint32_t>(options_.device.sampleRate); }
  std::uint64_t lead() const { return MacStemPlaybackGraph::requiredLeadFrames(*session); }

  // Captures stereo frames (both channels `value`, except `marks`: {frame, value}) and waits
  // until the graph's queue has handled what that wrote.
  void capture(std::uint32_t frames, float value = 0.0f, std::vector<std::pair<std::uint32_t, float>> marks = {}) {
    std::vector<float> samples(std::size_t{frames} * 2, value);
    for (auto [frame, v] : marks) samples[2 * frame] = samples[2 * frame + 1] = v;
    session->calls().captureInterleavedAtTimeNs(session->raw(), samples.data(), frames, hostNowNs());
    driver.settle();
  }

  static std::uint64_t hostNowNs() { return ca::AudioConvertHostTimeToNanos(ca::AudioGetCurrentHostTime()); }

  // Left channel of the sink, one value per frame.
  std::vector<float> sinkLeft() const {
    const std::vector<float> frames = server->sinkFrames(device);
    const std::uint32_t channels = server->sinkChannels(device);
    std::vector<float> left;
    for (std::size_t i = 0; i + channels <= frames.size(); i += channels) left.push_back(frames[i]);
    return left;
  }
  // The sink frame at which a frame whose output host time is `hostNs` is heard.
  std::int64_t sinkIndexOf(std::uint64_t hostNs) const {
    const double delta = static_cast<double>(hostNs) - static_cast<double>(server->sinkStartHostNs(device));
    return std::llround(delta * options_.device.sampleRate / 1e9) + options_.device.latencyFrames;
  }

  // Declared first: everything below runs on it and goes before it.
  dispatch::VirtualTimeDriver driver;
  std::shared_ptr<simaudio::Server> server;
  std::optional<ca::BackendScope> backend;
  simaudio::AudioObjectID device = 0;
  TestDir dir;
  DeveloperConfiguration configuration;
  std::shared_ptr<LiveSessionHandle> session;
  std::shared_ptr<MacStemPlaybackGraph> graph;

 private:
  PlaybackRigOptions options_;
  mutable std::mutex changesMutex_;
  std::vector<MacSystemAudioRouteChange> changes_;
};

// A chunk of generation `generation` at `rate`, stereo, whose vocals carry `value(frame)` on
// both channels (other stems silent), so that with gain 1 the player plays exactly that.
template <class Value>
LiveNativeStemChunk makeChunk(std::uint64_t generation, std::uint32_t rate, std::uint64_t start, std::uint32_t frames,
                              Value value) {
  auto samples = std::make_shared<std::vector<float>>(std::size_t{frames} * kLiveNativeStemCount * 2, 0.0f);
  for (std::uint32_t i = 0; i < frames; ++i) (*samples)[2 * i] = (*samples)[2 * i + 1] = value(start + i);
  return LiveNativeStemChunk{generation, start, frames, rate, 2, std::move(samples), frames, 0};
}

}  // namespace marlo::testing
