#include "App/Application/LiveProcessEngine.h"

#include <mutex>
#include <utility>

#include "Support/LiveDiagnostics.h"

#if MARLO_LIVE_SYSTEM_ENGINE
#include "Audio/LiveSessionCalls.h"
#include "Engine/LiveSystemEngine.h"
#include "Support/LiveTelemetry.h"
#include "dispatch/time_source.h"
#endif

namespace marlo {

#if !MARLO_LIVE_SYSTEM_ENGINE
namespace {

// Every call runs to its end inside the caller, under one lock; completions run after it is
// released, on the caller's thread.
class OffLiveEngine final : public LiveEngineService {
 public:
  void apply(DesiredLiveState, std::uint64_t, dispatch::Job done) override {
    publish();
    if (done) done();
  }

  std::shared_ptr<LiveSnapshotStream> snapshots() override {
    auto stream = std::make_shared<LiveSnapshotStream>();
    std::shared_ptr<LiveSnapshotStream> previous;
    {
      std::lock_guard hold(mutex_);
      // Only the newest stream is kept. The replaced one is finished after the lock is released,
      // because the mutex is not recursive and a call back into this engine would deadlock.
      previous = std::exchange(stream_, stream);
      if (!isShutDown_) stream->push(LiveSnapshot::off());
    }
    if (previous) previous->finish();
    // A stream requested after shutdown() gets no snapshot and is already finished when returned.
    if (isShutDownNow()) stream->finish();
    return stream;
  }

  void shutdown(dispatch::Job done) override {
    // Publishing comes first, so a current stream receives the off snapshot before it is finished.
    publish();
    std::shared_ptr<LiveSnapshotStream> stream;
    {
      std::lock_guard hold(mutex_);
      isShutDown_ = true;
      stream = stream_;
    }
    if (stream) stream->finish();
    if (done) done();
  }

 private:
  bool isShutDownNow() {
    std::lock_guard hold(mutex_);
    return isShutDown_;
  }

  void publish() {
    const LiveSnapshot off = LiveSnapshot::off();
    std::lock_guard hold(mutex_);
    // The write and the push share the lock, so concurrent calls reach both in the same order.
    LiveDiagnostics::shared().write(off);
    if (stream_) stream_->push(off);
  }

  std::mutex mutex_;
  std::shared_ptr<LiveSnapshotStream> stream_;
  bool isShutDown_ = false;
};

}  // namespace
#endif

LiveEngineServiceFactory makeLiveProcessEngineFactory() {
#if MARLO_LIVE_SYSTEM_ENGINE
  LiveSystemEngineEnvironment environment{.time = dispatch::systemTime(),
                                          .telemetry = LiveTelemetry::shared(),
                                          .diagnostics = LiveDiagnostics::shared(),
                                          .sessionCalls = coreLiveSessionCalls()};
  return liveSystemEngineServiceFactory(std::move(environment));
#else
  return [](std::shared_ptr<LiveChunkPreferencesRepository>, LivePitchShiftProviderFactoryRef) {
    return std::make_unique<OffLiveEngine>();
  };
#endif
}

}  // namespace marlo
