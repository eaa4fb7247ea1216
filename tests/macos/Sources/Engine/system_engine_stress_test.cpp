// The program's engine on real threads and real time: the real route over the simulated server
// (its IO threads, the capture worker, the monitor's queue and the graph's queue all run), a real
// ActorExecutor and a BackgroundRunner, while threads toggle apply() and a shutdown lands in the
// middle of a start. Run under ThreadSanitizer by the tsan preset; the checks are that it ends
// cleanly: the shutdown completes, the stream ends with the off snapshot and every session is
// released.
#include "Engine/LiveSystemEngine.h"
#include "Engine/LiveSystemEngineRoute.h"
#include "coreaudio/backend.h"
#include "engine_stress.h"
#include "simaudio/server.h"

namespace marlo {
namespace {

using namespace std::chrono_literals;

TEST(LiveSystemEngineStress, TogglingOverTheRealRouteWithAShutdownMidStartEndsCleanly) {
  stress::Surroundings s;
  auto server = simaudio::Server::create(simaudio::Server::Config{});
  ca::BackendScope backend(server);
  server->addOutputDevice({.sampleRate = 48'000, .bufferFrames = 480});
  simaudio::SourceSpec source;
  source.frames.assign(2 * 4'800, 0.25f);
  source.sampleRate = 48'000;
  source.loop = true;
  std::string error;
  ASSERT_NE(server->addSource(source, &error), 0) << error;

  auto engine = makeLiveSystemEngine(
      LiveSystemEngineEnvironment{
          .time = dispatch::systemTime(),
          .telemetry = s.telemetry,
          .diagnostics = s.diagnostics,
          .sessionCalls = fakelive::fakeLiveSessionCalls(),
          .loadConfiguration = [configuration = s.configuration] { return configuration; },
          .runner = nullptr,
          .logSink = std::make_shared<foundation::RecordingLogSink>(),
          .shutdownDrainTimeout = 5s,
      },
      std::make_shared<LiveChunkPreferencesRepository>(*s.defaults), nullptr);

  stress::toggleThenShutDown(*engine, {.seed = 4321, .applies = 150, .pauseFrom = 500us, .pauseSpread = 2000us,
                                       .shutdownWithin = 30s});
  engine.reset();
  stress::expectEverySessionReleased();
}

}  // namespace
}  // namespace marlo
