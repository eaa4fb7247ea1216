// The engine contract suite over LiveStemEngine: the fake route reaches live on its own (source
// audio always plays, the graph renders whenever asked), sessions are fake and made on a real
// BackgroundRunner, and a pump thread keeps a VirtualTimeDriver moving so a start takes
// milliseconds of real time instead of a second.
#include <atomic>
#include <thread>

#include "Engine/FakeEngineRoute.h"
#include "Engine/LiveEngineContract.h"
#include "Engine/LiveSessionHandle.h"
#include "Engine/LiveStemEngine.h"
#include "FakeLiveSession.h"
#include "Support/LiveDiagnostics.h"
#include "Support/LiveTelemetry.h"
#include "crashreporter/recording_reporter.h"
#include "dispatch/virtual_time_driver.h"
#include "test_dir.h"

namespace marlo {
namespace {

using namespace std::chrono_literals;

// Wraps a LiveStemEngine so the contract suite can use it like any other engine, with its own
// fakes and its own source of time. Calls to apply, snapshots and shutdown pass straight through,
// while a pump thread keeps advancing virtual time so that timers inside the engine fire. Failures
// are induced from outside, through the fake route or the latest fake session, and the engine has
// to notice them itself. Destruction depends on order: background work ends while time still
// moves, then the pump stops, then the engine goes.
class PumpedStemEngine final : public LiveEngineService {
 public:
  PumpedStemEngine(std::shared_ptr<LiveChunkPreferencesRepository> preferences, LivePitchShiftProviderFactoryRef pitchShift) {
    // The fake core is shared by the whole process, so sessions and settings of an earlier engine
    // are cleared before this one creates its own.
    fakelive::FakeLiveCore::shared().reset();
    for (const LiveModelProfile& p : LiveModelProfile::all()) dir_.write("models/" + p.filename, "");
    DeveloperConfiguration configuration;
    configuration.sdkRoot = dir_.path();
    auto route = std::make_unique<fakes::FakeEngineRoute>(driver_.clock());
    route->change([](auto& k) {
      k.sourcePlaying = true;
      k.rendering = true;
    });
    // The route is about to be moved into the engine; this plain pointer is kept for induceFailure
    // and is usable only while the engine owns the route.
    route_ = route.get();
    engine_ = std::make_unique<LiveStemEngine>(LiveStemEngine::Dependencies{
        .time = driver_,
        .telemetry = telemetry_,
        .diagnostics = diagnostics_,
        .route = std::move(route),
        .chunkPreferences = std::move(preferences),
        .pitchShift = std::move(pitchShift),
        .makeSession =
            [configuration](const LiveModelProfile& profile, LiveChunkMode mode, std::uint32_t rate, std::uint32_t q) {
              auto handle = std::make_shared<LiveSessionHandle>(configuration, profile, mode, rate, q,
                                                                fakelive::fakeLiveSessionCalls());
              // The fake route captures nothing: the session reports its lead as ready at once.
              fakelive::FakeLiveCore::from(handle->raw())->setSnapshotEditor([](LiveSessionSnapshot& s) {
                // Readiness follows the stop flag, so a session that has been made to fail does
                // not go on reporting itself ready.
                s.ready_for_activation = s.should_stop == 0 ? 1 : 0;
              });
              return handle;
            },
        .logSink = std::make_shared<foundation::RecordingLogSink>(),
    });
    // Started last, when the engine and driver are complete. Each round adds 10 ms of virtual time
    // for a sleep of about 100 us, so one virtual second takes 100 rounds, some 10 ms of sleeping.
    pump_ = std::thread([this] {
      while (!stopping_.load()) {
        driver_.advance(10ms);
        std::this_thread::sleep_for(100us);
      }
    });
  }

  ~PumpedStemEngine() override {
    // Waits up to 10,000 rounds of 1 ms, roughly ten seconds, for session work to finish. The pump
    // must still run here, since that work may depend on time moving.
    for (int i = 0; i < 10'000 && engine_->backgroundWorkInFlight() != 0; ++i) std::this_thread::sleep_for(1ms);
    stopping_ = true;
    // The join must come before the members are destroyed: the thread uses driver_ and stopping_,
    // and destroying a joinable std::thread ends the program.
    pump_.join();
    engine_.reset();
  }

  void apply(DesiredLiveState state, std::uint64_t failureToken, dispatch::Job done) override {
    engine_->apply(std::move(state), failureToken, std::move(done));
  }
  std::shared_ptr<LiveSnapshotStream> snapshots() override { return engine_->snapshots(); }
  void shutdown(dispatch::Job done) override { engine_->shutdown(std::move(done)); }

  // The running session fails: a capture rebuild whose tap is refused (permission), or the
  // core's own stop request.
  void induceFailure(LiveFailureCode code) {
    if (code == LiveFailureCode::permission) {
      // The refusal is armed before the change is emitted, so the rebuild that the change sets off
      // is the one that meets it.
      route_->failNext(fakes::FakeEngineRoute::Step::startCapture,
                       LiveError::coreAudio("AudioHardwareCreateProcessTap", -1));
      route_->emit({MacSystemAudioRouteChangeKind::captureConfiguration, 0, std::nullopt});
      return;
    }
    // Without a session there is nothing to fail, and the call does nothing.
    auto* session = fakelive::FakeLiveCore::shared().lastSession();
    if (!session) return;
    session->update([code](auto& f) {
      // Only performanceIncompatible has a phase of its own here; any other code that gets this
      // far is reported as an inference failure.
      f.failure = code == LiveFailureCode::performanceIncompatible ? LiveSessionFailurePhasePerformanceIncompatible
                                                                   : LiveSessionFailurePhaseInference;
    });
  }

 private:
  TestDir dir_;
  // Declared before engine_, like telemetry_ and diagnostics_, because the engine is built with
  // them and members are destroyed in reverse order.
  dispatch::VirtualTimeDriver driver_;
  crashreporter::RecordingReporter reporter_;
  LiveTelemetry telemetry_{reporter_, [] { return LiveHardwareProfile{}; }};
  LiveDiagnostics diagnostics_{false};
  fakes::FakeEngineRoute* route_ = nullptr;
  std::unique_ptr<LiveStemEngine> engine_;
  std::atomic<bool> stopping_{false};
  std::thread pump_;
};

// induceFailure is not part of LiveEngineService, so the target casts back to the wrapper. The
// cast holds only for engines that this target's own make built.
contract::LiveEngineContractTarget stemEngineTarget() {
  return {
      .name = "LiveStemEngine",
      .make =
          [](std::shared_ptr<LiveChunkPreferencesRepository> preferences, LivePitchShiftProviderFactoryRef pitchShift) {
            return std::make_unique<PumpedStemEngine>(std::move(preferences), std::move(pitchShift));
          },
      .induceFailure = [](LiveEngineService& engine,
                          LiveFailureCode code) { static_cast<PumpedStemEngine&>(engine).induceFailure(code); },
  };
}

using contract::LiveEngineContract;
INSTANTIATE_TEST_SUITE_P(Engines, LiveEngineContract, testing::Values(stemEngineTarget()), contract::targetName);

}  // namespace
}  // namespace marlo
