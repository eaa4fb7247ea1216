// The program's engine on real threads and real time: the real route over the simulated server
// (its IO threads, the capture worker, the monitor's queue and the graph's queue all run), a real
// ActorExecutor and a BackgroundRunner, while threads toggle apply() and a shutdown lands in the
// middle of a start. Run under ThreadSanitizer by the tsan preset; the checks are that it ends
// cleanly: the shutdown completes, the stream ends with the off snapshot and every session is
// released.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "Engine/LiveSystemEngine.h"
#include "Engine/LiveSystemEngineRoute.h"
#include "FakeLiveSession.h"
#include "Support/LiveDiagnostics.h"
#include "Support/LiveTelemetry.h"
#include "coreaudio/backend.h"
#include "crashreporter/recording_reporter.h"
#include "foundation/user_defaults.h"
#include "simaudio/server.h"
#include "test_dir.h"

namespace marlo {
namespace {

using namespace std::chrono_literals;

DesiredLiveState state(bool enabled, const char* model, float gain) {
  DesiredLiveState s = DesiredLiveState::disabled();
  s.enabled = enabled;
  s.modelID = model;
  s.masterGain = gain;
  return s;
}

TEST(LiveSystemEngineStress, TogglingOverTheRealRouteWithAShutdownMidStartEndsCleanly) {
  fakelive::FakeLiveCore::shared().reset();
  fakelive::FakeLiveCore::shared().setDefaultCreation({.delayNs = 2'000'000});
  auto server = simaudio::Server::create(simaudio::Server::Config{});
  ca::BackendScope backend(server);
  server->addOutputDevice({.sampleRate = 48'000, .bufferFrames = 480});
  simaudio::SourceSpec source;
  source.frames.assign(2 * 4'800, 0.25f);
  source.sampleRate = 48'000;
  source.loop = true;
  std::string error;
  ASSERT_NE(server->addSource(source, &error), 0) << error;

  TestDir dir;
  for (const LiveModelProfile& p : LiveModelProfile::all()) dir.write("models/" + p.filename, "");
  DeveloperConfiguration configuration;
  configuration.sdkRoot = dir.path();
  crashreporter::RecordingReporter reporter;
  LiveTelemetry telemetry(reporter, [] { return LiveHardwareProfile{}; });
  LiveDiagnostics diagnostics(false);
  auto defaults = foundation::UserDefaults::inMemory();
  auto engine = makeLiveSystemEngine(
      LiveSystemEngineEnvironment{
          .time = dispatch::systemTime(),
          .telemetry = telemetry,
          .diagnostics = diagnostics,
          .sessionCalls = fakelive::fakeLiveSessionCalls(),
          .loadConfiguration = [configuration] { return configuration; },
          .runner = nullptr,
          .logSink = std::make_shared<foundation::RecordingLogSink>(),
          .shutdownDrainTimeout = 5s,
      },
      std::make_shared<LiveChunkPreferencesRepository>(*defaults), nullptr);
  auto stream = engine->snapshots();

  std::atomic<bool> stop{false};
  std::atomic<int> applied{0};
  std::vector<std::thread> togglers;
  for (int t = 0; t < 3; ++t) {
    togglers.emplace_back([&, t] {
      std::mt19937 random(4321 + t);
      const char* models[] = {"medium", "karaoke"};
      while (!stop.load()) {
        const int pick = static_cast<int>(random() % 4);
        engine->apply(state(pick != 0, models[pick % 2], 0.1f * (pick + 1)), 0, nullptr);
        ++applied;
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 2'000));
      }
    });
  }

  while (applied.load() < 150) std::this_thread::sleep_for(1ms);
  engine->apply(state(true, "karaoke", 1.0f), 0, nullptr);
  std::promise<void> finished;
  engine->shutdown([&] { finished.set_value(); });
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  stop = true;
  for (auto& t : togglers) t.join();

  const std::vector<LiveSnapshot> seen = stream->drain();
  ASSERT_TRUE(stream->isDone());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().phase, LivePhase::off);
  EXPECT_EQ(seen.back().status, kLiveOffStatus);

  for (int i = 0; i < 5000 && engine->backgroundWorkInFlight() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(engine->backgroundWorkInFlight(), 0u);
  engine.reset();
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u);
  fakelive::FakeLiveCore::shared().reset();
}

}  // namespace
}  // namespace marlo
