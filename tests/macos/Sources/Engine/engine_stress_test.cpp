// The engine on real threads: a real ActorExecutor on real time, session creations and releases
// on a BackgroundRunner, route changes raised from another thread, while several threads toggle
// apply() and a shutdown lands in the middle of a start. Run under ThreadSanitizer by the tsan
// preset; the checks here are that it ends cleanly: the shutdown completes, the stream ends with
// the off snapshot, and every session is released.
#include "Engine/FakeEngineRoute.h"
#include "Engine/LiveSessionHandle.h"
#include "engine_stress.h"

namespace marlo {
namespace {

using namespace std::chrono_literals;

TEST(LiveStemEngineStress, TogglingFromManyThreadsWithAShutdownMidStartEndsCleanly) {
  stress::Surroundings s;
  foundation::Dictionary info{{"CrashReportingEndpoint", "https://key@127.0.0.1:9/api/1/store"},
                              {"CFBundleIdentifier", "com.marlo.live"},
                              {"CFBundleShortVersionString", "1.4.0"},
                              {"CFBundleVersion", "212"}};
  s.telemetry.start(&info);
  auto route = std::make_unique<fakes::FakeEngineRoute>(dispatch::systemClock());
  route->change([](auto& k) {
    k.sourcePlaying = true;
    k.rendering = true;
  });
  fakes::FakeEngineRoute* fake = route.get();

  auto engine = std::make_unique<LiveStemEngine>(LiveStemEngine::Dependencies{
      .time = dispatch::systemTime(),
      .telemetry = s.telemetry,
      .diagnostics = s.diagnostics,
      .route = std::move(route),
      .chunkPreferences = std::make_shared<LiveChunkPreferencesRepository>(*s.defaults),
      .pitchShift = nullptr,
      .makeSession =
          [configuration = s.configuration](const LiveModelProfile& profile, LiveChunkMode mode, std::uint32_t rate,
                                            std::uint32_t q) {
            return std::make_shared<LiveSessionHandle>(configuration, profile, mode, rate, q,
                                                       fakelive::fakeLiveSessionCalls());
          },
      .shutdownDrainTimeout = 5s,
  });

  stress::toggleThenShutDown(*engine, {.seed = 1234,
                                       .applies = 300,
                                       .pauseFrom = 200us,
                                       .pauseSpread = 800us,
                                       .shutdownWithin = 20s,
                                       .alongside = [fake](const std::atomic<bool>& stop) {
                                         while (!stop.load()) {
                                           fake->emit({MacSystemAudioRouteChangeKind::nativeOutputGenerationReset, 0,
                                                       std::nullopt});
                                           std::this_thread::sleep_for(3ms);
                                         }
                                       }});
  EXPECT_EQ(fake->tapID(), 0u) << "normal audio restored";
  engine.reset();
  stress::expectEverySessionReleased();
}

}  // namespace
}  // namespace marlo
