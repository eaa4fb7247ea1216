// The engine the application runs: what main() hands the application object as its engine
// factory.
//
// The live engine over the system-audio route and the real-time core, reporting to the process's
// telemetry and diagnostics file. A build without the engine's audio route (live_system_engine)
// gets a stand-in that never starts a session: every apply() and the shutdown publish the off
// snapshot (Live stays off, normal system audio is untouched), each one written to the
// diagnostics status file as the engine's publications are.
#pragma once

#include "Engine/LiveEngineService.h"

namespace marlo {

LiveEngineServiceFactory makeLiveProcessEngineFactory();

}  // namespace marlo
