// The whole headless run on the fake session and virtual time: Live on for a few seconds over
// the simulated server, then the verifier's six checks; a second run gives the same delay to
// the sample.
#include <gtest/gtest.h>

#include <filesystem>

#include "HeadlessAudio.h"
#include "HeadlessRun.h"
#include "Verify.h"

namespace headless {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  RunOutcome outcome;
  Verdict verdict;
};

RunResult runOnce(const fs::path& dir, const std::string& name) {
  RunOptions o;
  o.demoPath = (dir / (name + "-source.wav")).string();
  o.speakerPath = (dir / (name + "-speaker.wav")).string();
  o.snapshotsPath = (dir / (name + "-snapshots.jsonl")).string();
  o.session = SessionKind::fake;
  o.clock = ClockKind::virtualTime;
  o.model = "karaoke";
  o.gains = {{marlo::LiveStem::vocals, 0.0f}};
  o.aggregateBufferFrames = 64;
  o.beforeSeconds = 1;
  o.seconds = 3;
  o.afterSeconds = 1;
  std::string error;
  EXPECT_TRUE(writeAudio(o.demoPath, makeDemoClip(o.rate, o.demoSeconds(), 1), &error)) << error;
  RunResult run;
  run.outcome = runHeadless(o, o.demoPath);
  EXPECT_TRUE(verifyFiles(o.demoPath, o.speakerPath, o.snapshotsPath, &run.verdict, &error)) << error;
  return run;
}

TEST(HeadlessIntegrationTest, FakeSessionOnVirtualTimePassesEveryCheckWithTheSameDelayTwice) {
  const fs::path dir = fs::temp_directory_path() / ("headless-integration-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const RunResult first = runOnce(dir, "first");
  EXPECT_EQ(first.outcome.exitCode, 0) << first.outcome.message;
  EXPECT_TRUE(first.verdict.passed()) << first.verdict.text();
  const RunResult second = runOnce(dir, "second");
  EXPECT_EQ(second.outcome.exitCode, 0) << second.outcome.message;
  ASSERT_TRUE(first.verdict.delayFrames && second.verdict.delayFrames) << first.verdict.text();
  EXPECT_EQ(*first.verdict.delayFrames, *second.verdict.delayFrames) << "virtual time is deterministic";
  std::printf("%s", first.verdict.text().c_str());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace headless
