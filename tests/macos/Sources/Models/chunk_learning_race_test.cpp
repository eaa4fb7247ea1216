// The settings window resets learning on the main thread while the engine learns for running
// sessions. Each learn reads the revision, compares and writes under one hold of the lock, so a
// learn carrying a revision from before a reset can never store anything after that reset, and
// no reset is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Models/LiveChunkPreferencesRepository.h"
#include "foundation/user_defaults.h"

namespace marlo {
namespace {

TEST(LiveChunkLearningRace, ResetOnTheMainThreadWinsOverStaleLearnsOfTheEngine) {
  const auto defaults = foundation::UserDefaults::inMemory();
  LiveChunkPreferencesRepository repository(*defaults);
  const LiveChunkLearningContext stale{"medium", 1, 44100};
  const LiveChunkLearningContext fresh{"karaoke", 1, 44100};
  const std::int64_t startRevision = repository.resolve(stale).learningRevision;

  constexpr int kResets = 2000;
  std::atomic<bool> done{false};

  // A session that started before any reset keeps learning with its old revision.
  std::thread staleEngine([&] {
    while (!done.load(std::memory_order_relaxed)) repository.learn(LiveChunkMode::chunk2X, stale, startRevision);
  });
  // Sessions that start afresh resolve and learn, so the dictionary keeps being written.
  std::thread freshEngine([&] {
    while (!done.load(std::memory_order_relaxed)) {
      const auto resolution = repository.resolve(fresh);
      repository.learn(LiveChunkMode::chunk16X, fresh, resolution.learningRevision);
      repository.learn(LiveChunkMode::chunkNormal, fresh, resolution.learningRevision);
    }
  });

  int staleSeenAfterReset = -1;
  for (int i = 0; i < kResets; ++i) {
    repository.resetLearning();
    // The stale session's revision lost at the first reset: nothing of it may appear again.
    if (repository.resolve(stale).learnedMode) {
      staleSeenAfterReset = i;
      break;
    }
    (void)repository.hasLearning();
  }
  done = true;
  staleEngine.join();
  freshEngine.join();

  EXPECT_EQ(staleSeenAfterReset, -1) << "a stale learn was stored after reset " << staleSeenAfterReset;

  if (staleSeenAfterReset == -1) {
    EXPECT_EQ(repository.resolve(stale).learningRevision, startRevision + kResets);
  }
  EXPECT_EQ(repository.resolve(stale).learnedMode, std::nullopt);
}

}  // namespace
}  // namespace marlo
