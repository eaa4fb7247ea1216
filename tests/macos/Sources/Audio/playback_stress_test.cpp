// Threads against the playback graph: its last reference dropped by a job on its own queue, and
// a fake session's writer thread racing activation, mix changes, readers and graph replacement
// on real time. Built by the tsan preset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "playback_fixture.h"

namespace marlo::testing {
namespace {

// A processor that holds the queue inside setSemitones until the test has dropped its reference.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  std::thread::id destroyedOn;
};
class HoldingProcessor final : public LivePitchShiftProcessing {
 public:
  explicit HoldingProcessor(std::shared_ptr<Latch> latch) : latch_(std::move(latch)) {}
  ~HoldingProcessor() override {
    std::lock_guard hold(latch_->mutex);
    latch_->destroyedOn = std::this_thread::get_id();
  }
  std::string providerName() const override { return "Holding"; }
  std::uint32_t latencyFrames() const override { return 0; }
  std::optional<LiveEngineError> setSemitones(std::int64_t semitones) override {
    if (semitones != 5) return std::nullopt;
    std::unique_lock hold(latch_->mutex);
    latch_->entered = true;
    latch_->changed.notify_all();
    latch_->changed.wait(hold, [&] { return latch_->open; });
    return std::nullopt;
  }
  void reset() override {}
  std::optional<LiveEngineError> process(std::span<const float> l, std::span<const float> r, std::span<float> ol,
                                         std::span<float> orr) override {
    std::copy(l.begin(), l.end(), ol.begin());
    std::copy(r.begin(), r.end(), orr.begin());
    return std::nullopt;
  }

 private:
  std::shared_ptr<Latch> latch_;
};
class HoldingFactory final : public LivePitchShiftProviderFactory {
 public:
  explicit HoldingFactory(std::shared_ptr<Latch> latch) : latch_(std::move(latch)) {}
  bool isAvailable() const override { return true; }
  std::unique_ptr<LivePitchShiftProcessing> makeProcessor(double) const override {
    return std::make_unique<HoldingProcessor>(latch_);
  }

 private:
  std::shared_ptr<Latch> latch_;
};

// A mix job that promoted its weak reference ends up holding the last one: the graph is then
// destroyed on its own queue, and stop() must neither wait for that queue nor join its thread.
TEST(PlaybackGraph, ALastReferenceDroppedOnTheQueueTearsTheGraphDownThere) {
  auto latch = std::make_shared<Latch>();
  PlaybackRig rig({.factory = std::make_shared<HoldingFactory>(latch)});
  MacNativeMix mix;
  mix.pitchShiftSemitones = 1;
  rig.configure(mix);
  rig.capture(6000, 0.1f);
  ASSERT_TRUE(rig.graph->activate());
  rig.driver.advance(30ms);

  mix.pitchShiftSemitones = 5;
  rig.graph->setMix(mix, 0.0);
  {
    std::unique_lock hold(latch->mutex);
    ASSERT_TRUE(latch->changed.wait_for(hold, 10s, [&] { return latch->entered; }));
  }
  const std::weak_ptr<MacStemPlaybackGraph> weak = rig.graph;
  rig.graph.reset();  // the job holds the only reference now
  EXPECT_FALSE(weak.expired());
  {
    std::lock_guard hold(latch->mutex);
    latch->open = true;
    latch->changed.notify_all();
  }
  rig.driver.settle();  // a deadlocked queue would stall here
  EXPECT_TRUE(weak.expired());
  {
    std::lock_guard hold(latch->mutex);
    EXPECT_NE(latch->destroyedOn, std::thread::id{});
    EXPECT_NE(latch->destroyedOn, std::this_thread::get_id());
  }
  // Torn down completely: no handler, no playback, no tap holding the session.
  EXPECT_FALSE(rig.session->nativeOutput()->status().playbackActive);
  rig.capture(1000, 0.1f);
  const std::uint64_t heartbeats = rig.fake().heartbeatCount();
  rig.driver.advance(50ms);
  EXPECT_EQ(rig.fake().heartbeatCount(), heartbeats);
  EXPECT_EQ(rig.session.use_count(), 1);
}

// The route's use, from several threads at once: one thread replaces the graph (stop the old one,
// configure a new one, as every route rebuild does), one activates, changes the mix and stops
// playback on whichever graph is current, one reads what the engine and route read, while the
// fake session's own writer thread delivers stems and generation resets. The last reference of a
// replaced graph is dropped by whichever thread or queue job lets go of it last.
TEST(StemPlaybackStress, TheWriterRacesActivationMixChangesReadersAndGraphReplacement) {
  fakelive::FakeLiveCore::shared().reset();
  fakelive::SessionSettings settings;
  settings.writer = fakelive::WriterMode::writerThread;
  settings.writerWindowFrames = 480;
  settings.writerPollNs = 1'000'000;
  settings.targetDelayFrames = 960;
  fakelive::FakeLiveCore::shared().setSessionSettings(settings);
  auto server = simaudio::Server::create();
  ca::BackendScope installed(server);
  const auto device = server->addOutputDevice({.sampleRate = 48000, .bufferFrames = 256});
  TestDir dir;
  for (const LiveModelProfile& p : LiveModelProfile::all()) dir.write("models/" + p.filename, "");
  DeveloperConfiguration configuration;
  configuration.sdkRoot = dir.path();
  auto session = std::make_shared<LiveSessionHandle>(configuration, LiveModelProfile::medium(), LiveChunkMode::chunk32X,
                                                     48000, 512, fakelive::fakeLiveSessionCalls());
  const OutputDeviceDescriptor descriptor{device, "sim", "Sim", 48000, 256, 0, 0};

  std::atomic<int> changes{0};
  auto makeGraph = [&] {
    auto graph = std::make_shared<MacStemPlaybackGraph>(LivePitchShiftProviders::active());
    graph->configure(session, descriptor, {}, [&](const MacSystemAudioRouteChange&) { changes.fetch_add(1); });
    return graph;
  };
  std::mutex currentMutex;
  std::shared_ptr<MacStemPlaybackGraph> current = makeGraph();
  auto currentGraph = [&] {
    std::lock_guard hold(currentMutex);
    return current;
  };

  std::atomic<bool> done{false};
  std::atomic<int> activations{0};
  std::thread feeder([&] {
    std::vector<float> block(2 * 480);
    for (int n = 0; !done.load(); ++n) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.25f * std::sin(0.01f * static_cast<float>(n * 480 + i));
      if (n % 40 == 39) session->calls().notifyCaptureDiscontinuity(session->raw());
      session->calls().captureInterleavedAtTimeNs(session->raw(), block.data(), 480, dispatch::hostTimeNowNs());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread driver([&] {
    for (int n = 0; !done.load(); ++n) {
      const auto graph = currentGraph();
      if (graph->activate()) activations.fetch_add(1);
      MacNativeMix mix;
      mix.stemGains = {0.5f + 0.1f * static_cast<float>(n % 5), 1.0f, 0.0f};
      mix.masterGain = 0.8f;
      graph->setMix(mix, 5.0);
      std::this_thread::sleep_for(1ms);
      if (n % 7 == 6) graph->stopPlayback();
    }
  });
  std::thread reader([&] {
    std::uint64_t sum = 0;
    while (!done.load()) {
      const auto graph = currentGraph();
      sum += graph->playerStarted() + graph->activePlaybackEpoch() + graph->playbackStartedAtNs();
      if (const auto output = graph->nativeOutput()) sum += output->status().queuedFrames;
      if (const auto mixer = graph->masterMixer()) sum += mixer->outputPresentationLatency() > 0.0;
      if (const auto s = graph->session()) sum += s->sampleRate();
      sum += graph->configuredPitchShiftLatencyMs() > 0.0;
      std::this_thread::yield();
    }
    EXPECT_GT(sum, 0u);
  });

  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(30ms);
    std::shared_ptr<MacStemPlaybackGraph> old;
    {
      std::lock_guard hold(currentMutex);
      old = current;
    }
    old->stop();
    auto next = makeGraph();
    {
      std::lock_guard hold(currentMutex);
      current = std::move(next);
    }
    old.reset();  // possibly not the last reference: the other threads may still hold it
  }
  done.store(true);
  feeder.join();
  driver.join();
  reader.join();
  EXPECT_GT(activations.load(), 0);
  current.reset();
  session.reset();
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u);
  fakelive::FakeLiveCore::shared().reset();
}

}  // namespace
}  // namespace marlo::testing
