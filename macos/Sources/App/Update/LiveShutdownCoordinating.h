// What the update controller needs of the application's shutdown coordinator: the one graceful
// shutdown (Live off, normal system audio back, telemetry and analytics flushed), and the flag
// that lets the application delegate terminate before that shutdown has finished.
//
// Main thread only. shutdown() starts the single run of the shutdown action when none has
// started; every caller, early or late, shares that run: `done` runs on the main thread once
// it has finished (immediately for a caller that arrives after the end). The delegate answers a
// request to terminate with "now" when the shutdown is complete or the flag is set.
#pragma once

#include <functional>

namespace marlo {

class LiveShutdownCoordinating {
 public:
  virtual ~LiveShutdownCoordinating() = default;
  virtual void shutdown(std::function<void()> done) = 0;
  virtual bool permitsTerminationBeforeShutdownCompletes() const = 0;
  virtual void setPermitsTerminationBeforeShutdownCompletes(bool permits) = 0;
};

}  // namespace marlo
