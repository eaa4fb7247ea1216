// The scripted engine: the contract suite, plus what only a scripted start can show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "Engine/LiveEngineContract.h"
#include "Engine/ScriptedLiveEngine.h"
#include "Fakes/RecordingLiveTelemetry.h"

namespace marlo {
namespace {

using fakes::ScriptedLiveEngine;
using namespace std::chrono_literals;

// Registers the scripted engine with the shared contract suite, then checks two behaviours
// directly. The direct tests send work in through apply, advanceStart or shutdown, wait for the
// engine to go idle, and read its stream, counters and records after that. Reading before waitIdle
// could miss work still queued.
contract::LiveEngineContractTarget scriptedTarget() {
  return {
      .name = "Scripted",
      .make =
          [](std::shared_ptr<LiveChunkPreferencesRepository>, LivePitchShiftProviderFactoryRef pitchShift) {
            return std::make_unique<ScriptedLiveEngine>(ScriptedLiveEngine::Options{.pitchShift = std::move(pitchShift)});
          },
      .induceFailure = [](LiveEngineService& engine,
                          LiveFailureCode code) { static_cast<ScriptedLiveEngine&>(engine).fail(code); },
  };
}

using contract::LiveEngineContract;
INSTANTIATE_TEST_SUITE_P(Engines, LiveEngineContract, testing::Values(scriptedTarget()), contract::targetName);

DesiredLiveState enabled() {
  DesiredLiveState s = DesiredLiveState::disabled();
  s.enabled = true;
  return s;
}

// Draining consumes the snapshots, so a second call on the same stream lists the phases published
// since the first call, not the whole history.
std::vector<LivePhase> phases(LiveSnapshotStream& stream) {
  std::vector<LivePhase> out;
  for (const auto& s : stream.drain()) out.push_back(s.phase);
  return out;
}

TEST(ScriptedLiveEngine, TheSameModelDuringAStartDoesNothingAndAnotherModelRestarts) {
  // holdStart parks the start at checking, which gives the second apply a start in progress to
  // meet.
  ScriptedLiveEngine engine({.holdStart = true});
  auto stream = engine.snapshots();
  engine.apply(enabled(), 0, nullptr);
  engine.apply(enabled(), 0, nullptr);  // the start of this model is in progress
  ASSERT_TRUE(engine.waitIdle());
  EXPECT_THAT(phases(*stream), testing::ElementsAre(LivePhase::off, LivePhase::checking));
  EXPECT_EQ(engine.sessionStarts(), 1);

  // Each call moves the held start one step: checking to ready, then ready to live.
  engine.advanceStart();
  engine.advanceStart();
  DesiredLiveState karaoke = enabled();
  karaoke.modelID = "karaoke";
  // Changing the model while live ends the running session first: stopping, off, then checking for
  // the new one. That last checking is held too, so the list stops there.
  engine.apply(karaoke, 0, nullptr);
  ASSERT_TRUE(engine.waitIdle());
  EXPECT_THAT(phases(*stream), testing::ElementsAre(LivePhase::ready, LivePhase::live, LivePhase::stopping,
                                                    LivePhase::off, LivePhase::checking));
  EXPECT_EQ(engine.sessionStarts(), 2);
  EXPECT_EQ(engine.current().modelID, "karaoke");
}

TEST(ScriptedLiveEngine, ShutdownLeavesItsBreadcrumbAndRecordsEveryApply) {
  auto telemetry = std::make_shared<fakes::RecordingLiveTelemetry>();
  ScriptedLiveEngine engine({.telemetry = telemetry});
  engine.apply(enabled(), 3, nullptr);
  engine.shutdown(nullptr);
  ASSERT_TRUE(engine.waitIdle());
  ASSERT_EQ(engine.applied().size(), 1u);
  // The token handed to apply comes back unchanged in the record, here 3.
  EXPECT_EQ(engine.applied()[0].failureToken, 3u);
  EXPECT_FALSE(engine.applied()[0].dropped);
  EXPECT_THAT(telemetry->breadcrumbs(),
              testing::ElementsAre(fakes::Breadcrumb{"engine.lifecycle", "Engine shutdown started", {}}));
  EXPECT_EQ(engine.current().phase, LivePhase::off);
}

}  // namespace
}  // namespace marlo
