// The live engine as the application reaches it: three calls, each one step on the engine's own
// executor (an actor), plus the snapshot stream the engine publishes into.
//
// Every call below is callable from any thread, returns at once and never blocks on the
// engine's executor. Each enqueues one step; steps run one at a time, in the order the calls
// were made (calls from one thread keep their order; calls from several threads are ordered by
// when they were made). Completions run after their step, on the engine's executor or on a
// thread the engine finished the work on: they must only hand off (post to their owner's
// executor) and never call back into the engine synchronously.
//
// apply(state, failureToken, done)
//   Takes a complete desired state.
//   - disabled: stops whatever runs, restores normal system audio, publishes an off snapshot
//     (also when nothing ran);
//   - enabled with the model of the running session: applies the master and stem gains without
//     a restart (a key shift turning on or off rebuilds the audio route, without a restart);
//   - enabled with the model of a start still in progress: nothing;
//   - otherwise (off, failed, or another model): a fresh session starts.
//   The key shift is clamped to -6...+6, and is 0 when the pitch-shift factory is unavailable.
//   Failures never come back from apply: they arrive as snapshots, the last one of a failure
//   being phase off with a failure code.
//   `failureToken` is the number of failures (off snapshots with a failure code) the caller
//   has received from this engine. An enabling state whose token is below the number of
//   failures the engine has published was decided before the caller saw the latest failure:
//   the engine drops it (the step does nothing), so a gain change sent while Live was still on
//   cannot restart a session the user now sees as failed and off. Disabling states are never
//   dropped. `done` (may be empty) runs once the step has run; it says nothing about whether a
//   session came up.
//
// snapshots()
//   Returns a new, unbounded stream of snapshots. Its step finishes the previous stream (its
//   subscriber gets nothing more), installs the new one, and pushes the engine's current
//   snapshot as its first element; every snapshot published after that step is pushed in
//   order, none dropped or merged. A step queued before the subscription's step is therefore
//   seen only through the current snapshot, a step queued after it in full. The stream is
//   empty until the step has run.
//
// shutdown(done)
//   Adds the breadcrumb "Engine shutdown started" (category "engine.lifecycle"), turns the
//   desired state off, stops every resource (normal system audio is restored), publishes an
//   off snapshot and finishes the stream; then `done` runs. It cannot fail and has no time-out.
//   Steps that come later still run (apply can start the engine again); the application never
//   submits after it began its shutdown.
//
// Destruction stops the engine's executor and joins its thread: steps not yet run are dropped
// with their completions (never called), and no completion or stream push happens after the
// destructor returned. Destroy it from any thread but the engine's own.
//
// The engine reads the chunk-preferences repository and the pitch-shift factory it was made
// with; see LiveEngineServiceFactory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Audio/LivePitchShift.h"
#include "Models/DesiredLiveState.h"
#include "Models/LiveChunkPreferencesRepository.h"
#include "Models/LiveSnapshot.h"
#include "dispatch/job.h"
#include "dispatch/snapshot_stream.h"

namespace marlo {

using LiveSnapshotStream = dispatch::SnapshotStream<LiveSnapshot>;

inline constexpr const char* kEngineShutdownBreadcrumb = "Engine shutdown started";

class LiveEngineService {
 public:
  virtual ~LiveEngineService() = default;

  virtual void apply(DesiredLiveState state, std::uint64_t failureToken, dispatch::Job done) = 0;
  virtual std::shared_ptr<LiveSnapshotStream> snapshots() = 0;
  virtual void shutdown(dispatch::Job done) = 0;
};

// How the application makes its engine: with the chunk-preferences repository the store also
// holds (the engine resolves and learns chunk modes through it, from its own thread) and the
// pitch-shift factory the store reads. A new engine's desired state is disabled and its current
// snapshot LiveSnapshot::off(); nothing starts until apply().
using LiveEngineServiceFactory = std::function<std::unique_ptr<LiveEngineService>(
    std::shared_ptr<LiveChunkPreferencesRepository> chunkPreferences, LivePitchShiftProviderFactoryRef pitchShift)>;

}  // namespace marlo
