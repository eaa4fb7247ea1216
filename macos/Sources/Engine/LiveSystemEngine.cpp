/*
 * Assembles a LiveStemEngine from an environment, with a LiveSystemEngineRoute as its audio route.
 * The factory keeps a copy of the environment and builds a new engine and route on each call, so
 * those engines share the environment's time source, telemetry, diagnostics and whatever runner
 * and log sink it holds.
 */
#include "Engine/LiveSystemEngine.h"

#include <utility>

#include "Engine/LiveSystemEngineRoute.h"

namespace marlo {

std::unique_ptr<LiveStemEngine> makeLiveSystemEngine(const LiveSystemEngineEnvironment& environment,
                                                     std::shared_ptr<LiveChunkPreferencesRepository> chunkPreferences,
                                                     LivePitchShiftProviderFactoryRef pitchShift) {
  // The route gets a copy of pitchShift because the engine needs it too; it is moved only into the
  // dependencies below, after this last other use.
  auto route = std::make_unique<LiveSystemEngineRoute>(pitchShift, environment.time);
  return std::make_unique<LiveStemEngine>(LiveStemEngine::Dependencies{
      .time = environment.time,
      .telemetry = environment.telemetry,
      .diagnostics = environment.diagnostics,
      .route = std::move(route),
      .chunkPreferences = std::move(chunkPreferences),
      .pitchShift = std::move(pitchShift),
      .makeSession = LiveStemEngine::sessionFactory(environment.sessionCalls, environment.loadConfiguration),
      .runner = environment.runner,
      .uuids = nullptr,
      .logSink = environment.logSink,
      .shutdownDrainTimeout = environment.shutdownDrainTimeout,
  });
}

LiveEngineServiceFactory liveSystemEngineServiceFactory(LiveSystemEngineEnvironment environment) {
  return [environment](std::shared_ptr<LiveChunkPreferencesRepository> chunkPreferences,
                       LivePitchShiftProviderFactoryRef pitchShift) -> std::unique_ptr<LiveEngineService> {
    return makeLiveSystemEngine(environment, std::move(chunkPreferences), std::move(pitchShift));
  };
}

}  // namespace marlo
