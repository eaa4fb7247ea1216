// Making the live engine the program runs: LiveStemEngine over LiveSystemEngineRoute (the muted
// capture, the device monitor, arbitration and the stem playback graph), with sessions created
// through the given session calls (the core's in the application; the fake session's in
// headless runs and tests).
//
//   LiveSystemEngineEnvironment environment{
//       .time = dispatch::systemTime(), .telemetry = telemetry, .diagnostics = diagnostics,
//       .sessionCalls = coreLiveSessionCalls()};
//   LiveEngineServiceFactory factory = liveSystemEngineServiceFactory(environment);
//   std::unique_ptr<LiveEngineService> engine = factory(chunkPreferences, pitchShift);
//
// The environment's references (time source, telemetry, diagnostics) must outlive every engine
// made from it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Audio/LiveSessionCalls.h"
#include "Engine/LiveEngineService.h"
#include "Engine/LiveStemEngine.h"
#include "Support/DeveloperConfiguration.h"
#include "dispatch/background_runner.h"
#include "dispatch/time_source.h"
#include "foundation/log.h"

namespace marlo {

class LiveDiagnostics;
class LiveTelemetry;

struct LiveSystemEngineEnvironment {
  dispatch::TimeSource& time;          // the engine's actor, the capture, the monitor and the graphs
  LiveTelemetry& telemetry;
  const LiveDiagnostics& diagnostics;
  LiveSessionCalls sessionCalls;       // coreLiveSessionCalls() or fakelive::fakeLiveSessionCalls()
  std::function<DeveloperConfiguration()> loadConfiguration;  // empty: DeveloperConfiguration::load()
  std::shared_ptr<dispatch::Runner> runner;                   // empty: a BackgroundRunner per engine
  std::shared_ptr<foundation::LogSink> logSink;               // empty: the process's sink
  dispatch::Duration shutdownDrainTimeout = std::chrono::seconds(2);
};

std::unique_ptr<LiveStemEngine> makeLiveSystemEngine(const LiveSystemEngineEnvironment& environment,
                                                     std::shared_ptr<LiveChunkPreferencesRepository> chunkPreferences,
                                                     LivePitchShiftProviderFactoryRef pitchShift);

// The same as the application's engine factory.
LiveEngineServiceFactory liveSystemEngineServiceFactory(LiveSystemEngineEnvironment environment);

}  // namespace marlo
