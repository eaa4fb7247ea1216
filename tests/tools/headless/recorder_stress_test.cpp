// The snapshots file under a producer on its own thread: every push is written once, in order,
// with the host time its own wake read, while the runner's thread asks for the summary.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "RunLog.h"
#include "SnapshotRecorder.h"
#include "dispatch/clock.h"

namespace headless {
namespace {

TEST(SnapshotRecorderStressTest, EveryPushFromAnotherThreadIsWrittenInOrderWithItsTime) {
  constexpr int kPushes = 5000;
  const auto path = std::filesystem::temp_directory_path() / ("headless-stress-" + std::to_string(::getpid()) + ".jsonl");
  RunHeader header;
  header.model = "medium";
  header.session = "fake";
  header.clock = "virtual";
  std::string error;
  auto recorder = SnapshotRecorder::open(path.string(), header, &error);
  ASSERT_TRUE(recorder) << error;
  dispatch::ManualClock clock;
  auto stream = std::make_shared<marlo::LiveSnapshotStream>();
  recorder->start(stream, clock);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    marlo::LiveSnapshot s = marlo::LiveSnapshot::off();
    for (int i = 0; i < kPushes; ++i) {
      clock.setHostNs(static_cast<std::uint64_t>(i) * 1000 + 1);
      s.capturedFrames = static_cast<std::uint64_t>(i);
      s.phase = i == kPushes / 2 ? marlo::LivePhase::live : marlo::LivePhase::checking;
      stream->push(s);
    }
    done = true;
  });
  while (!done) (void)recorder->summary();
  producer.join();
  recorder->awaitCaughtUp();
  EXPECT_EQ(recorder->summary().count, static_cast<std::size_t>(kPushes));
  EXPECT_TRUE(recorder->summary().reachedLive);
  recorder->finish();

  RunLog log;
  ASSERT_TRUE(readRunLog(path.string(), &log, &error)) << error;
  ASSERT_EQ(log.snapshots.size(), static_cast<std::size_t>(kPushes));
  for (int i = 0; i < kPushes; ++i)
    ASSERT_EQ(log.snapshots[static_cast<std::size_t>(i)].hostTimeNs, static_cast<std::uint64_t>(i) * 1000 + 1) << i;
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace headless
