// What the engine's stress runs share: the surroundings an engine needs (a models folder with
// every profile's file, the configuration pointing there, telemetry over a recording reporter,
// no diagnostics, in-memory defaults) and the run itself: threads toggle apply() with random
// states until enough went in, a fresh start is submitted and a shutdown lands right behind it;
// then the shutdown must complete, the stream end with the off snapshot and every session be
// released.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "Engine/LiveStemEngine.h"
#include "FakeLiveSession.h"
#include "Support/LiveDiagnostics.h"
#include "Support/LiveTelemetry.h"
#include "crashreporter/recording_reporter.h"
#include "foundation/user_defaults.h"
#include "test_dir.h"

namespace marlo::stress {

inline DesiredLiveState state(bool enabled, const char* model, float gain) {
  DesiredLiveState s = DesiredLiveState::disabled();
  s.enabled = enabled;
  s.modelID = model;
  s.masterGain = gain;
  return s;
}

struct Surroundings {
  Surroundings() {
    fakelive::FakeLiveCore::shared().reset();
    // Creations take a little real time, so the shutdown can land while one is running.
    fakelive::FakeLiveCore::shared().setDefaultCreation({.delayNs = 2'000'000});
    for (const LiveModelProfile& p : LiveModelProfile::all()) dir.write("models/" + p.filename, "");
    configuration.sdkRoot = dir.path();
  }

  TestDir dir;
  DeveloperConfiguration configuration;
  crashreporter::RecordingReporter reporter;
  LiveTelemetry telemetry{reporter, [] { return LiveHardwareProfile{}; }};
  LiveDiagnostics diagnostics{false};
  std::shared_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
};

struct Toggling {
  unsigned seed = 1234;
  int applies = 300;                                // before the final start and the shutdown
  std::chrono::microseconds pauseFrom{200};         // between one thread's applies: from ...
  std::chrono::microseconds pauseSpread{800};       // ... plus up to this
  std::chrono::seconds shutdownWithin{20};
  std::function<void(const std::atomic<bool>& stop)> alongside;  // runs on a thread of its own
};

// Three threads toggle; `alongside` runs beside them. Ends with the engine still alive (its
// background work drained) for the caller's own checks.
inline void toggleThenShutDown(LiveStemEngine& engine, const Toggling& t) {
  auto stream = engine.snapshots();
  std::atomic<bool> stop{false};
  std::atomic<int> applied{0};
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < 3; ++k) {
    threads.emplace_back([&, k] {
      std::mt19937 random(t.seed + k);
      const char* models[] = {"medium", "karaoke"};
      while (!stop.load()) {
        const int pick = static_cast<int>(random() % 4);
        engine.apply(state(pick != 0, models[pick % 2], 0.1f * static_cast<float>(pick + 1)), 0, nullptr);
        ++applied;
        std::this_thread::sleep_for(t.pauseFrom + std::chrono::microseconds(random() % t.pauseSpread.count()));
      }
    });
  }
  if (t.alongside) threads.emplace_back([&] { t.alongside(stop); });

  while (applied.load() < t.applies) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine.apply(state(true, "karaoke", 1.0f), 0, nullptr);
  std::promise<void> finished;
  engine.shutdown([&] { finished.set_value(); });
  const bool done = finished.get_future().wait_for(t.shutdownWithin) == std::future_status::ready;
  stop = true;
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(done) << "the shutdown did not complete";

  const std::vector<LiveSnapshot> seen = stream->drain();
  ASSERT_TRUE(stream->isDone());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().phase, LivePhase::off);
  EXPECT_EQ(seen.back().status, kLiveOffStatus);
  // Whatever the togglers sent after the shutdown started nothing.
  for (int i = 0; i < 5000 && engine.backgroundWorkInFlight() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(engine.backgroundWorkInFlight(), 0u);
}

// After the engine is gone: no session is left.
inline void expectEverySessionReleased() {
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u);
  fakelive::FakeLiveCore::shared().reset();
}

}  // namespace marlo::stress
