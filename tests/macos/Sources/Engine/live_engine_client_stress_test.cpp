// The bridge under load, for ThreadSanitizer: the main thread applies while another thread makes
// the engine publish thousands of snapshots; then shutdown and destruction. Every snapshot must
// reach main once, in the engine's order, and nothing may run after the client is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Engine/LiveEngineClient.h"
#include "Engine/MainPump.h"
#include "Engine/ScriptedLiveEngine.h"

namespace marlo {
namespace {

using fakes::ScriptedLiveEngine;
using testing_support::onMain;
using testing_support::pumpUntil;

TEST(LiveEngineClientStress, AppliesFromMainWhileTheEnginePublishesThousands) {
  constexpr int kBursts = 40;
  constexpr std::size_t kBurstSize = 100;
  constexpr int kApplies = 400;

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    dispatch::ManualExecutor main;
    auto owned = std::make_unique<ScriptedLiveEngine>();
    ScriptedLiveEngine* engine = owned.get();
    auto client = std::make_unique<LiveEngineClient>(main, std::move(owned));

    std::vector<LiveSnapshot> received;
    int finished = 0;
    int completions = 0;
    onMain(main, [&] {
      client->subscribe([&](const LiveSnapshot& s) { received.push_back(s); }, [&] { ++finished; });
      DesiredLiveState on = DesiredLiveState::disabled();
      on.enabled = true;
      client->apply(on, 0, [&] { ++completions; });
    });

    std::thread publisher([engine] {
      for (int b = 0; b < kBursts; ++b) engine->publishBurst(kBurstSize);
    });
    for (int i = 1; i < kApplies; ++i) {
      onMain(main, [&, i] {
        DesiredLiveState s = DesiredLiveState::disabled();
        s.enabled = true;
        s.masterGain = static_cast<float>(i % 7) / 7.0f;
        client->apply(s, 0, [&] { ++completions; });
      });
    }
    publisher.join();

    bool shutDown = false;
    onMain(main, [&] { client->shutdown([&] { shutDown = true; }); });
    ASSERT_TRUE(pumpUntil(main, [&] { return shutDown; }));
    EXPECT_EQ(completions, kApplies);
    EXPECT_EQ(finished, 1);

    // The current snapshot, the start (checking, ready, live), every burst, then stopping and
    // off, each once; captured frames never go back before the off snapshot (a fresh one).
    ASSERT_EQ(received.size(), 1 + 3 + kBursts * kBurstSize + 2);
    for (std::size_t i = 1; i + 1 < received.size(); ++i)
      ASSERT_LE(received[i - 1].capturedFrames, received[i].capturedFrames) << "at " << i;
    EXPECT_EQ(received[received.size() - 2].phase, LivePhase::stopping);
    EXPECT_EQ(received[received.size() - 2].capturedFrames, kBursts * kBurstSize);
    EXPECT_EQ(received.back().phase, LivePhase::off);
    EXPECT_EQ(engine->applied().size(), static_cast<std::size_t>(kApplies));

    // More work on its way when the client goes: none of it may run.
    onMain(main, [&] {
      client->apply(DesiredLiveState::disabled(), 0, [&] { ++completions; });
      engine->publishBurst(kBurstSize);
      client.reset();
    });
    main.runPending();
    EXPECT_EQ(completions, kApplies);
  }
}

}  // namespace
}  // namespace marlo
