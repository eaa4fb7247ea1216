// The engine on real threads: a real ActorExecutor on real time, session creations and releases
// on a BackgroundRunner, route changes raised from another thread, while several threads toggle
// apply() and a shutdown lands in the middle of a start. Run under ThreadSanitizer by the tsan
// preset; the checks here are that it ends cleanly: the shutdown completes, the stream ends with
// the off snapshot, and every session is released.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "Engine/FakeEngineRoute.h"
#include "Engine/LiveSessionHandle.h"
#include "Engine/LiveStemEngine.h"
#include "FakeLiveSession.h"
#include "Support/LiveDiagnostics.h"
#include "Support/LiveTelemetry.h"
#include "crashreporter/recording_reporter.h"
#include "foundation/user_defaults.h"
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

TEST(LiveStemEngineStress, TogglingFromManyThreadsWithAShutdownMidStartEndsCleanly) {
  fakelive::FakeLiveCore::shared().reset();
  // Creations take a little real time, so the shutdown can land while one is running.
  fakelive::FakeLiveCore::shared().setDefaultCreation({.delayNs = 2'000'000});
  TestDir dir;
  for (const LiveModelProfile& p : LiveModelProfile::all()) dir.write("models/" + p.filename, "");
  DeveloperConfiguration configuration;
  configuration.sdkRoot = dir.path();
  crashreporter::RecordingReporter reporter;
  LiveTelemetry telemetry(reporter, [] { return LiveHardwareProfile{}; });
  foundation::Dictionary info{{"CrashReportingEndpoint", "https://key@127.0.0.1:9/api/1/store"},
                              {"CFBundleIdentifier", "com.marlo.live"},
                              {"CFBundleShortVersionString", "1.4.0"},
                              {"CFBundleVersion", "212"}};
  telemetry.start(&info);
  LiveDiagnostics diagnostics(false);
  auto defaults = foundation::UserDefaults::inMemory();
  auto route = std::make_unique<fakes::FakeEngineRoute>(dispatch::systemClock());
  route->change([](auto& k) {
    k.sourcePlaying = true;
    k.rendering = true;
  });
  fakes::FakeEngineRoute* fake = route.get();

  auto engine = std::make_unique<LiveStemEngine>(LiveStemEngine::Dependencies{
      .time = dispatch::systemTime(),
      .telemetry = telemetry,
      .diagnostics = diagnostics,
      .route = std::move(route),
      .chunkPreferences = std::make_shared<LiveChunkPreferencesRepository>(*defaults),
      .pitchShift = nullptr,
      .makeSession =
          [configuration](const LiveModelProfile& profile, LiveChunkMode mode, std::uint32_t rate, std::uint32_t q) {
            return std::make_shared<LiveSessionHandle>(configuration, profile, mode, rate, q,
                                                       fakelive::fakeLiveSessionCalls());
          },
      .shutdownDrainTimeout = 5s,
  });
  auto stream = engine->snapshots();

  std::atomic<bool> stop{false};
  std::atomic<int> applied{0};
  std::vector<std::thread> togglers;
  for (int t = 0; t < 3; ++t) {
    togglers.emplace_back([&, t] {
      std::mt19937 random(1234 + t);
      const char* models[] = {"medium", "karaoke"};
      while (!stop.load()) {
        const int pick = static_cast<int>(random() % 4);
        engine->apply(state(pick != 0, models[pick % 2], 0.1f * (pick + 1)), 0, nullptr);
        ++applied;
        std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 800));
      }
    });
  }
  std::thread changes([&] {
    while (!stop.load()) {
      fake->emit({MacSystemAudioRouteChangeKind::nativeOutputGenerationReset, 0, std::nullopt});
      std::this_thread::sleep_for(3ms);
    }
  });

  // Let the togglers run, then shut down right after a fresh start was submitted.
  while (applied.load() < 300) std::this_thread::sleep_for(1ms);
  engine->apply(state(true, "karaoke", 1.0f), 0, nullptr);
  std::promise<void> finished;
  engine->shutdown([&] { finished.set_value(); });
  ASSERT_EQ(finished.get_future().wait_for(20s), std::future_status::ready);
  stop = true;
  for (auto& t : togglers) t.join();
  changes.join();

  std::vector<LiveSnapshot> seen = stream->drain();
  ASSERT_TRUE(stream->isDone());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().phase, LivePhase::off);
  EXPECT_EQ(seen.back().status, kLiveOffStatus);

  // Whatever the togglers sent after the shutdown started nothing.
  for (int i = 0; i < 5000 && engine->backgroundWorkInFlight() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(engine->backgroundWorkInFlight(), 0u);
  EXPECT_EQ(fake->tapID(), 0u) << "normal audio restored";
  engine.reset();
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u);
  fakelive::FakeLiveCore::shared().reset();
}

}  // namespace
}  // namespace marlo
