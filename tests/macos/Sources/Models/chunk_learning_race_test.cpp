// The settings window resets learning on the main thread while the engine learns for a running
// session. A learn reads the revision, compares and writes under one hold of the lock, so a
// learn carrying the revision from before a reset never stores anything after that reset, and
// no reset is lost.
//
// Each round: the main thread hands the engine threads the current revision and waits until
// they have learned under it (so they are busy learning when the reset comes), resets, and
// checks that nothing was learned since: every learn still in flight now carries a stale
// revision.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Models/LiveChunkPreferencesRepository.h"
#include "foundation/user_defaults.h"

namespace marlo {
namespace {

TEST(LiveChunkLearningRace, AResetOnTheMainThreadWinsOverLearnsInFlight) {
  const auto defaults = foundation::UserDefaults::inMemory();
  LiveChunkPreferencesRepository repository(*defaults);
  const LiveChunkLearningContext context{"medium", 1, 44100};

  constexpr int kRounds = 600;
  constexpr long kMaxSpins = 50'000'000;  // a round that never learns fails instead of hanging
  std::atomic<std::int64_t> sessionRevision{repository.resolve(context).learningRevision};
  std::atomic<bool> done{false};

  std::vector<std::thread> engines;
  for (int t = 0; t < 2; ++t) {
    engines.emplace_back([&] {
      while (!done.load(std::memory_order_acquire))
        repository.learn(LiveChunkMode::chunk2X, context, sessionRevision.load(std::memory_order_acquire));
    });
  }

  int learnedAfterReset = -1;
  bool stuck = false;
  for (int round = 0; round < kRounds && learnedAfterReset < 0 && !stuck; ++round) {
    sessionRevision.store(repository.resolve(context).learningRevision, std::memory_order_release);
    long spins = 0;
    while (!repository.hasLearning() && !(stuck = ++spins > kMaxSpins)) std::this_thread::yield();
    repository.resetLearning();
    if (repository.resolve(context).learnedMode) learnedAfterReset = round;
  }
  done.store(true, std::memory_order_release);
  for (auto& t : engines) t.join();

  EXPECT_FALSE(stuck) << "the engine threads never learned";
  EXPECT_EQ(learnedAfterReset, -1) << "a learn with a stale revision was stored after reset " << learnedAfterReset;
  if (!stuck && learnedAfterReset < 0) {
    EXPECT_EQ(repository.resolve(context).learningRevision, kRounds);  // no reset lost
  }
}

}  // namespace
}  // namespace marlo
