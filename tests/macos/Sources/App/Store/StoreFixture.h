// A store on virtual time with every neighbour faked: a ManualExecutor as the main thread, a
// recording main-thread engine, in-memory user defaults, recording telemetry and analytics, a
// consent store, a URL opener, a private notification center, a manual wall clock and seeded
// session ids. Every store call goes through onMain(), as one job of the main executor.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Store/LiveMenuStore.h"
#include "Fakes/FakeLiveAnalytics.h"
#include "Fakes/FakeLiveEngineController.h"
#include "Fakes/RecordingLiveTelemetry.h"
#include "dispatch/manual_executor.h"

namespace marlo::testing_support {

using namespace std::chrono_literals;

inline LiveSnapshot snapshotIn(LivePhase phase, std::optional<std::string> chunkMode = std::nullopt) {
  LiveSnapshot s = LiveSnapshot::off();
  s.phase = phase;
  s.chunkMode = std::move(chunkMode);
  return s;
}

// The phase stays that of LiveSnapshot::off(), so the code alone separates a failure from a plain
// off snapshot.
inline LiveSnapshot failure(LiveFailureCode code) {
  LiveSnapshot s = LiveSnapshot::off();
  s.failureCode = code;
  return s;
}

class StoreFixture : public testing::Test {
 protected:
  // This body runs before the members are destroyed, so the store goes in a main-executor turn
  // while the executor, notification center and wall clock it was given by raw pointer still
  // exist.
  ~StoreFixture() override {
    onMain([&] { store.reset(); });
  }

  // Runs whatever else is already queued as well as the call, but moves no virtual time: a
  // debounced submission still needs main.advance().
  void onMain(std::function<void()> call) {
    main.post(std::move(call));
    main.runPending();
  }

  // Settings marked below must be in place first, because most are copied into the dependencies
  // here. It may be called again once the store is reset; engine, sharing and chunkPreferences
  // then refer to the new store's objects.
  void makeStore() {
    LiveMenuStore::Dependencies deps;
    deps.main = &main;
    deps.userDefaults = defaults.get();
    deps.makeEngine = [this](std::shared_ptr<LiveChunkPreferencesRepository> prefs, LivePitchShiftProviderFactoryRef) {
      chunkPreferences = prefs;
      auto e = std::make_unique<fakes::FakeLiveEngineController>(main, journal);
      // The store takes ownership of the fake, so the raw pointer is kept before it is handed
      // over. It dangles once the store is reset.
      engine = e.get();
      return e;
    };
    deps.pitchShiftProviderFactory = pitchShift;
    // Read through the fixture at each call, not copied like the arguments.
    deps.isLiveSetupIncomplete = [this] { return setupIncomplete; };
    deps.presentLiveSetup = [this] { ++setupPresentations; };
    deps.arguments = arguments;
    deps.makeAnalyticsSharingStore = [this](foundation::UserDefaults&, std::shared_ptr<LiveAnalyticsPolicyLoading>) {
      auto s = std::make_unique<fakes::FakeAnalyticsSharingStore>(main, collecting);
      sharing = s.get();
      return s;
    };
    deps.makeSessionTracker = trackers.factory();
    deps.analytics = analytics;
    deps.telemetry = telemetry;
    deps.urlOpener = opener;
    deps.notificationCenter = &center;
    deps.wallClock = &wallClock;
    // A fixed seed gives the same sequence of session ids in each run.
    deps.uuidSource = std::make_shared<foundation::SeededUuidSource>(42);
    onMain([&] { store = std::make_unique<LiveMenuStore>(std::move(deps)); });
    start = main.clock().monotonicNow();
  }

  // Publishes a snapshot as the engine would, as one main-thread turn.
  void publish(const LiveSnapshot& s) {
    onMain([&] { engine->publish(s); });
  }
  void publishPhases(std::initializer_list<LivePhase> phases) {
    for (const LivePhase p : phases) publish(snapshotIn(p));
  }
  // Posts from outside a main turn, then runs whatever the observers have queued on the executor.
  void becomeActive() {
    center.post({foundation::kApplicationDidBecomeActiveNotification, nullptr, {}});
    main.runPending();
  }
  // Virtual time since the store was made.
  std::chrono::milliseconds sinceStart(dispatch::Instant at) const {
    // Whole milliseconds: the cast drops any remainder.
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - start);
  }
  std::vector<std::string> breadcrumbMessages() const {
    std::vector<std::string> out;
    for (const auto& b : telemetry->breadcrumbs()) out.push_back(b.message);
    return out;
  }

  // Declared first and so destroyed last: the fakes are built with a reference to it.
  dispatch::ManualExecutor main;
  std::shared_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
  // One list shared by the engine, telemetry and analytics fakes, so a test can assert the order
  // of calls across them.
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<fakes::RecordingLiveTelemetry> telemetry = std::make_shared<fakes::RecordingLiveTelemetry>(journal);
  std::shared_ptr<fakes::RecordingLiveAnalytics> analytics = std::make_shared<fakes::RecordingLiveAnalytics>(journal);
  std::shared_ptr<fakes::FakeURLOpener> opener = std::make_shared<fakes::FakeURLOpener>();
  fakes::FakeSessionTrackerFactory trackers;
  foundation::NotificationCenter center;
  foundation::ManualWallClock wallClock;

  // Set before makeStore().
  std::vector<std::string> arguments{"/opt/marlo/MarloLiveMacOS"};
  bool collecting = false;
  LivePitchShiftProviderFactoryRef pitchShift;
  bool setupIncomplete = false;

  int setupPresentations = 0;
  // Set by makeStore() and owned by the store; not valid before the first or after the store is
  // reset.
  fakes::FakeLiveEngineController* engine = nullptr;
  fakes::FakeAnalyticsSharingStore* sharing = nullptr;
  std::shared_ptr<LiveChunkPreferencesRepository> chunkPreferences;
  std::unique_ptr<LiveMenuStore> store;
  dispatch::Instant start{};
};

}  // namespace marlo::testing_support
