// The bridge between the main executor and the engine's actor, over the scripted engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/LiveEngineClient.h"
#include "Engine/MainPump.h"
#include "Engine/ScriptedLiveEngine.h"
#include "foundation/user_defaults.h"

namespace marlo {
namespace {

using fakes::ScriptedLiveEngine;
using testing::ElementsAre;
using testing_support::onMain;
using testing_support::pumpUntil;

// The gain doubles as a tag: a test that sends many states can tell from it which one arrived
// where.
DesiredLiveState enabled(float masterGain = 1.0f) {
  DesiredLiveState s = DesiredLiveState::disabled();
  s.enabled = true;
  s.masterGain = masterGain;
  return s;
}

// The client owns the scripted engine and the fixture keeps a plain pointer to it, which lets a
// test publish or wait on the engine directly. Tests reach the client through onMain, as the
// client expects its calls on the main executor.
struct Fixture : testing::Test {
  Fixture() {
    auto e = std::make_unique<ScriptedLiveEngine>();
    // Taken before the move, which leaves e null.
    engine = e.get();
    client = std::make_unique<LiveEngineClient>(main, std::move(e));
  }
  // Subscribes, logging each phase and the finish, and checking every call runs on main.
  void subscribeLogging() {
    onMain(main, [this] {
      client->subscribe(
          [this](const LiveSnapshot& s) {
            EXPECT_TRUE(main.isCurrent());
            log.push_back(std::string(rawValue(s.phase)));
          },
          [this] {
            EXPECT_TRUE(main.isCurrent());
            log.push_back("finished");
          });
    });
  }

  dispatch::ManualExecutor main;  // outlives the client
  // Not owned: it dangles as soon as the client is reset.
  ScriptedLiveEngine* engine = nullptr;
  std::unique_ptr<LiveEngineClient> client;
  // Phases, the finish and a test's own marks go into one list, so their order relative to each
  // other can be checked.
  std::vector<std::string> log;
};

TEST_F(Fixture, SnapshotsArriveOnMainInOrderAndTheFinishOnceBeforeShutdownCompletes) {
  subscribeLogging();
  onMain(main, [this] { client->apply(enabled(), 0, nullptr); });
  // Four entries are the current "off" plus "checking", "ready" and "live". Waiting for them keeps
  // the shutdown from cutting into the start.
  ASSERT_TRUE(pumpUntil(main, [&] { return log.size() == 4; }));
  bool done = false;
  onMain(main, [&] {
    client->shutdown([&] {
      log.push_back("shutdown done");
      done = true;
    });
  });
  ASSERT_TRUE(pumpUntil(main, [&] { return done; }));
  EXPECT_THAT(log, ElementsAre("off", "checking", "ready", "live", "stopping", "off", "finished", "shutdown done"));
}

TEST_F(Fixture, AppliesReachTheEngineInOrderAndEachCompletionRunsOnMain) {
  constexpr int kCount = 50;
  std::vector<int> completed;
  onMain(main, [&] {
    for (int i = 0; i < kCount; ++i)
      client->apply(enabled(static_cast<float>(i)), 0, [&, i] {
        EXPECT_TRUE(main.isCurrent());
        completed.push_back(i);
      });
  });
  // Completions run only while main is pumped, so this loop both drives them and waits for them.
  ASSERT_TRUE(pumpUntil(main, [&] { return completed.size() == kCount; }));
  const auto applied = engine->applied();
  ASSERT_EQ(applied.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(completed[i], i);
    EXPECT_EQ(applied[i].state.masterGain, static_cast<float>(i));
  }
  // Fifty enabling states that differ only in gain share one session; a second start would mean
  // that a gain change restarts the engine.
  EXPECT_EQ(engine->sessionStarts(), 1);
}

TEST_F(Fixture, AReplacedSubscriptionGetsNothingMoreEvenWhatWasQueued) {
  std::vector<std::uint64_t> first, second;
  bool firstFinished = false;
  // Subscribing again is what replaces the old subscription; unsubscribe is not called first.
  auto replace = [&] { client->subscribe([&](const LiveSnapshot& s) { second.push_back(s.capturedFrames); }, nullptr); };
  onMain(main, [&] {
    client->subscribe(
        [&](const LiveSnapshot& s) {
          first.push_back(s.capturedFrames);
          // Replaced from inside the hand-over, while nine more wait in the old stream.
          if (s.capturedFrames == 1) replace();
        },
        [&] { firstFinished = true; });
  });
  engine->publishBurst(10);
  // The whole burst must be out before main is pumped. The replacement then finds 10 as the
  // current snapshot; with the engine still publishing, it could see a lower number and more to
  // follow.
  ASSERT_TRUE(engine->waitIdle());
  ASSERT_TRUE(pumpUntil(main, [&] { return !second.empty(); }));
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), 1u);  // nothing after the replacement, not even the finish
  EXPECT_FALSE(firstFinished);
  EXPECT_THAT(second, ElementsAre(10u));  // the current snapshot, once

  onMain(main, [&] { client->unsubscribe(); });
  engine->publishBurst(3);
  ASSERT_TRUE(engine->waitIdle());
  main.runPending();
  // Still the one snapshot from before: after unsubscribe the burst of three reaches nobody.
  EXPECT_EQ(second.size(), 1u);
}

TEST_F(Fixture, DestroyingTheClientSilencesEverythingStillOnItsWay) {
  // One counter for snapshots, the finish and both completions, as none of them may run.
  int calls = 0;
  std::size_t waitingOnMain = 0;
  onMain(main, [&] {
    client->subscribe([&](const LiveSnapshot&) { ++calls; }, [&] { ++calls; });
    client->apply(enabled(), 0, [&] { ++calls; });
    client->shutdown([&] { ++calls; });
    // Within one job: the engine has done all of it and posted to main, nothing ran yet.
    ASSERT_TRUE(engine->waitIdle());
    // Noted so that the test cannot pass for the wrong reason: with nothing queued on main, zero
    // calls would prove nothing.
    waitingOnMain = main.pendingPosts();
    client.reset();  // joins the engine's thread
  });
  // Runs the posts that outlived the client; each must notice that it is gone and do nothing.
  main.runPending();
  EXPECT_GT(waitingOnMain, 0u);
  EXPECT_EQ(calls, 0);
}

TEST(LiveEngineClientFactory, WrapsEachEngineTheFactoryMakes) {
  dispatch::ManualExecutor main;
  std::shared_ptr<LiveChunkPreferencesRepository> seen;
  // Stands in for the code that builds the real engine, and keeps the repository it is handed so
  // that the test can compare it with the one passed in.
  auto factory = LiveEngineClient::factory(main, [&](std::shared_ptr<LiveChunkPreferencesRepository> prefs,
                                                     LivePitchShiftProviderFactoryRef) {
    seen = prefs;
    return std::make_unique<ScriptedLiveEngine>();
  });
  auto defaults = foundation::UserDefaults::inMemory();
  auto prefs = std::make_shared<LiveChunkPreferencesRepository>(*defaults);
  auto controller = factory(prefs, nullptr);
  EXPECT_NE(dynamic_cast<LiveEngineClient*>(controller.get()), nullptr);
  // Compares pointers: the engine must get the very same repository, not an equal one.
  EXPECT_EQ(seen, prefs);
}

}  // namespace
}  // namespace marlo
