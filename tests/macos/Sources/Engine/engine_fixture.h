// The engine on virtual time over the fake route and the fake session: one VirtualTimeDriver
// runs the engine's actor; session creations and releases wait in a DeferredRunner until
// pump() runs them on the test thread; telemetry records into a RecordingReporter; logs go to
// a RecordingLogSink. A test applies states, advances time and reads the published snapshots.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "Engine/FakeEngineRoute.h"
#include "Engine/LiveSessionHandle.h"
#include "Engine/LiveStemEngine.h"
#include "FakeLiveSession.h"
#include "Support/LiveDiagnostics.h"
#include "Support/LiveTelemetry.h"
#include "crashreporter/recording_reporter.h"
#include "dispatch/virtual_time_driver.h"
#include "foundation/user_defaults.h"
#include "test_dir.h"

namespace marlo::testing {

using namespace std::chrono_literals;

inline DesiredLiveState enabledState(std::string model = "medium", std::int64_t shift = 0) {
  DesiredLiveState s = DesiredLiveState::disabled();
  s.enabled = true;
  s.modelID = std::move(model);
  s.pitchShiftSemitones = shift;
  return s;
}

inline std::string describe(const LiveSnapshot& s) {
  std::string text = std::string(rawValue(s.phase)) + " \"" + s.status + "\" " + std::string(rawValue(s.audioDisposition));
  if (s.failureCode) text += " failure=" + std::string(rawValue(*s.failureCode));
  if (s.continuityEvent) text += " event=" + std::string(caseName(s.continuityEvent->kind));
  return text;
}

class EngineFixture : public ::testing::Test {
 public:
  struct Options {
    bool pitchShiftAvailable = false;
    bool backgroundRunner = false;  // real threads for creations and releases
    dispatch::Duration shutdownDrainTimeout = 200ms;
  };

  void SetUp() override { SetUp(Options{}); }
  void SetUp(Options options) {
    fakelive::FakeLiveCore::shared().reset();
    for (const LiveModelProfile& p : LiveModelProfile::all()) dir.write("models/" + p.filename, "");
    configuration.sdkRoot = dir.path();
    foundation::Dictionary info{{"CrashReportingEndpoint", "https://key@127.0.0.1:9/api/1/store"},
                                {"CFBundleIdentifier", "com.marlo.live"},
                                {"CFBundleShortVersionString", "1.4.0"},
                                {"CFBundleVersion", "212"}};
    telemetry.start(&info);

    auto routeOwned = std::make_unique<fakes::FakeEngineRoute>(driver.clock());
    route = routeOwned.get();
    std::shared_ptr<dispatch::Runner> runner;
    if (options.backgroundRunner) {
      runner = std::make_shared<dispatch::BackgroundRunner>();
    } else {
      deferred = std::make_shared<dispatch::DeferredRunner>();
      runner = deferred;
    }
    if (options.pitchShiftAvailable) pitchShift = std::make_shared<AvailablePitchShift>();
    engine = std::make_unique<LiveStemEngine>(LiveStemEngine::Dependencies{
        .time = driver,
        .telemetry = telemetry,
        .diagnostics = diagnostics,
        .route = std::move(routeOwned),
        .chunkPreferences = preferences,
        .pitchShift = pitchShift,
        .makeSession =
            [create = LiveStemEngine::sessionFactory(fakelive::fakeLiveSessionCalls(),
                                                     [config = configuration] { return config; }),
             ready = activationReady](const LiveModelProfile& profile, LiveChunkMode mode, std::uint32_t rate,
                                      std::uint32_t q) {
              auto handle = create(profile, mode, rate, q);
              // The fake route captures nothing, so the session never queues a lead of its own:
              // the test says when enough separated audio would be ready to start the player.
              // It also reports the window its model separates in, as a real one does.
              fakelive::FakeLiveCore::from(handle->raw())->setSnapshotEditor([ready](LiveSessionSnapshot& s) {
                if (ready->load()) s.ready_for_activation = 1;
                if (s.inference_window_frames == 0) s.inference_window_frames = 4096;
              });
              return handle;
            },
        .runner = runner,
        .uuids = std::make_shared<foundation::SeededUuidSource>(7),
        .logSink = logs,
        .shutdownDrainTimeout = options.shutdownDrainTimeout,
    });
    breadcrumbsBefore = reporter.breadcrumbs().size();  // the launch's own
    stream = engine->snapshots();
    pump();
    taken.clear();
    stamps.clear();
    take();  // the initial off snapshot
  }

  void TearDown() override {
    engine.reset();
    if (deferred) deferred->runAll();
    deferred.reset();
    EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u) << "a session outlived the engine";
    fakelive::FakeLiveCore::shared().reset();
  }

  // Runs what is due now: actor steps and deferred runner jobs, until neither has any left.
  void pump() {
    for (;;) {
      driver.advance(0ms);
      if (!deferred || deferred->runAll() == 0) break;
    }
    driver.advance(0ms);
  }
  // Runs the runner's jobs queued now, not the ones they lead to: the actor runs on its own
  // thread and may queue the next creation while these run.
  void runQueuedNow() {
    for (std::size_t n = deferred->pending().size(); n > 0 && deferred->runNext(); --n) {
    }
  }
  // Moves virtual time by `d` in 10 ms steps, pumping in between and taking what was published
  // at each step, so that `stamps` hold publication times.
  void run(dispatch::Duration d) {
    pump();
    take();
    for (dispatch::Duration left = d; left > dispatch::Duration::zero(); left -= 10ms) {
      driver.advance(std::min<dispatch::Duration>(left, 10ms));
      pump();
      take();
    }
  }

  void apply(const DesiredLiveState& state, std::uint64_t token = 0) {
    engine->apply(state, token, nullptr);
    pump();
  }

  // New snapshots since the last call, also kept in `taken`.
  std::vector<LiveSnapshot> take() {
    auto fresh = stream->drain();
    taken.insert(taken.end(), fresh.begin(), fresh.end());
    stamps.insert(stamps.end(), fresh.size(), driver.now());
    return fresh;
  }
  // When the first snapshot with `status` taken from `from` on was published (taken at).
  std::optional<dispatch::Instant> timeOf(const std::string& status, std::size_t from = 0) {
    take();
    for (std::size_t i = from; i < taken.size(); ++i)
      if (taken[i].status == status) return stamps[i];
    return std::nullopt;
  }
  std::size_t count(const std::function<bool(const LiveSnapshot&)>& pred) {
    take();
    return static_cast<std::size_t>(std::count_if(taken.begin(), taken.end(), pred));
  }
  bool anyFailure() {
    return count([](const LiveSnapshot& s) { return s.failureCode.has_value(); }) != 0;
  }
  // For runs on real threads (a BackgroundRunner): pumps the actor until `pred` holds, for at
  // most `limit` of real time.
  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  static std::vector<std::string> statuses(const std::vector<LiveSnapshot>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(std::string(rawValue(s.phase)) + " " + s.status);
    return out;
  }

  fakelive::FakeLiveSession& session() {
    auto* s = fakelive::FakeLiveCore::shared().lastSession();
    if (!s) throw std::logic_error("no live session");
    return *s;
  }
  // Source audio plays from now on, and the graph renders whenever it is asked.
  void sourcePlays(bool playing = true) {
    activationReady->store(playing);
    route->change([&](auto& k) {
      k.sourcePlaying = playing;
      k.rendering = true;
    });
  }
  // Starts Live and runs it to "ready" (no source audio yet).
  void startToReady(const DesiredLiveState& state = enabledState()) {
    apply(state);
    run(10ms);
  }
  // From ready: source audio plays; the next tick activates, the one after renders: live.
  void playToLive() {
    sourcePlays();
    for (int i = 0; i < 4 && lastPhase() != LivePhase::live; ++i) run(500ms);
  }
  LivePhase lastPhase() {
    take();
    return taken.empty() ? LivePhase::off : taken.back().phase;
  }

  std::vector<std::string> breadcrumbMessages() const {
    std::vector<std::string> out;
    const auto all = reporter.breadcrumbs();
    for (std::size_t i = breadcrumbsBefore; i < all.size(); ++i) out.push_back(all[i].message);
    return out;
  }
  std::vector<std::string> logLines() const { return logs->messages(); }

  class AvailablePitchShift final : public LivePitchShiftProviderFactory {
   public:
    bool isAvailable() const override { return true; }
    std::unique_ptr<LivePitchShiftProcessing> makeProcessor(double) const override { return nullptr; }
  };

  TestDir dir;
  DeveloperConfiguration configuration;
  dispatch::VirtualTimeDriver driver;
  crashreporter::RecordingReporter reporter;
  LiveTelemetry telemetry{reporter, [] { return LiveHardwareProfile{}; }};
  LiveDiagnostics diagnostics{false};
  std::shared_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
  std::shared_ptr<LiveChunkPreferencesRepository> preferences =
      std::make_shared<LiveChunkPreferencesRepository>(*defaults);
  std::shared_ptr<foundation::RecordingLogSink> logs = std::make_shared<foundation::RecordingLogSink>();
  LivePitchShiftProviderFactoryRef pitchShift;
  std::shared_ptr<dispatch::DeferredRunner> deferred;
  std::shared_ptr<std::atomic<bool>> activationReady = std::make_shared<std::atomic<bool>>(false);
  fakes::FakeEngineRoute* route = nullptr;
  std::unique_ptr<LiveStemEngine> engine;
  std::shared_ptr<LiveSnapshotStream> stream;
  std::vector<LiveSnapshot> taken;
  std::vector<dispatch::Instant> stamps;
  std::size_t breadcrumbsBefore = 0;
};

}  // namespace marlo::testing
