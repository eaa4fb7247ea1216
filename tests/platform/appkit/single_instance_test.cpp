// One running copy, watched from outside: each launch is a small program
// (single_instance_child.cpp) started against one private runtime folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "../foundation/test_dir.h"
#include "spawned_child.h"

namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

testsupport::SpawnedChild launch(const std::filesystem::path& folder, std::vector<std::string> options = {}) {
  std::vector<std::string> arguments{SINGLE_INSTANCE_CHILD, folder.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return testsupport::SpawnedChild(std::move(arguments), testsupport::SpawnedChild::Stderr::withStdout);
}

// What a later launch printed (its stderr after its one line on stdout) and how it ended.
struct LaterLaunch {
  std::string role;
  std::vector<std::string> said;  // stderr
  int exitCode = -1;
  long long tookMs = 0;
};

LaterLaunch launchLater(const std::filesystem::path& folder, std::vector<std::string> options = {}) {
  const auto began = Clock::now();
  auto later = launch(folder, std::move(options));
  LaterLaunch result;
  if (!later.started()) return result;
  result.role = later.readLine().value_or("");
  result.said = later.readRest();
  const int status = later.wait();
  result.tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Launches a later copy and expects it to hand over silently and exit 0 within a second.
void expectHandOver(const std::filesystem::path& folder) {
  const LaterLaunch later = launchLater(folder);
  EXPECT_EQ(later.role, "handed-over delivered");
  EXPECT_TRUE(later.said.empty()) << later.said.front();
  EXPECT_EQ(later.exitCode, 0);
  EXPECT_LT(later.tookMs, 1000) << "the later launch took " << later.tookMs << " ms";
}

std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SingleInstance, ALaterLaunchHandsOverToTheRunningCopyAndExitsZeroWritingNothing) {
  TestDir dir;
  auto first = launch(dir.path());
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.readLine(), "primary");
  ASSERT_EQ(first.readLine(), "listening");
  const auto before = folderEntries(dir.path());
  EXPECT_EQ(before, (std::vector<std::string>{"MarloLiveMacOS.lock", "MarloLiveMacOS.socket"}));
  const auto lockTime = std::filesystem::last_write_time(dir.path() / "MarloLiveMacOS.lock");

  for (int i = 0; i < 2; ++i) {
    expectHandOver(dir.path());
    EXPECT_EQ(first.readLine(), "activated");
  }
  EXPECT_EQ(folderEntries(dir.path()), before);
  EXPECT_EQ(std::filesystem::last_write_time(dir.path() / "MarloLiveMacOS.lock"), lockTime);
}

// A copy killed outright leaves its lock file and its socket behind; neither blocks the next
// launch, which becomes the running copy and answers later launches in turn.
TEST(SingleInstance, ACopyKilledOutrightBlocksNothing) {
  TestDir dir;
  {
    auto first = launch(dir.path());
    ASSERT_TRUE(first.started());
    ASSERT_EQ(first.readLine(), "primary");
    ASSERT_EQ(first.readLine(), "listening");
    first.signal(SIGKILL);
    first.wait();
  }
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "MarloLiveMacOS.socket"));

  auto next = launch(dir.path());
  ASSERT_TRUE(next.started());
  ASSERT_EQ(next.readLine(), "primary");
  ASSERT_EQ(next.readLine(), "listening");
  expectHandOver(dir.path());
  EXPECT_EQ(next.readLine(), "activated");
}

// The running copy takes the hand-over and nothing else: a later launch with options says which
// it did not take, and still exits 0.
TEST(SingleInstance, ALaterLaunchNamesTheOptionsTheRunningCopyDidNotTake) {
  TestDir dir;
  auto first = launch(dir.path());
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.readLine(), "primary");
  ASSERT_EQ(first.readLine(), "listening");
  const LaterLaunch later = launchLater(dir.path(), {"--autostart", "--model", "karaoke", "--diagnostics"});
  EXPECT_EQ(first.readLine(), "activated");
  EXPECT_EQ(later.role, "handed-over delivered");
  EXPECT_EQ(later.exitCode, 0);
  ASSERT_EQ(later.said.size(), 1u);
  EXPECT_THAT(later.said[0], HasSubstr("already running and has come to the front"));
  EXPECT_THAT(later.said[0],
              HasSubstr("does not take this launch's options (--autostart --model karaoke --diagnostics)"));
}

// A later launch whose request no running copy answers says so and fails after its wait (0.8 s),
// naming its options, which nothing took:
//   a copy that holds the lock and its socket but is stopped: the request waits in the socket,
//   and the copy handles it once it runs again;
//   a lock held by a process that never listens: the request reaches nothing, nothing is written.
TEST(SingleInstance, ALaterLaunchThatGetsNoAnswerSaysSoAndFails) {
  TestDir dir;
  auto first = launch(dir.path());
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.readLine(), "primary");
  ASSERT_EQ(first.readLine(), "listening");
  first.signal(SIGSTOP);  // holds the lock, answers nothing
  const LaterLaunch waiting = launchLater(dir.path(), {"--autostart"});
  first.signal(SIGCONT);
  EXPECT_EQ(first.readLine(), "activated");
  first.signal(SIGKILL);
  first.wait();

  TestDir bare;
  const int fd = ::open((bare.path() / "MarloLiveMacOS.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const LaterLaunch unheard = launchLater(bare.path(), {"--model", "karaoke"});
  EXPECT_EQ(folderEntries(bare.path()), std::vector<std::string>{"MarloLiveMacOS.lock"});
  ::close(fd);

  const struct {
    const char* name;
    const LaterLaunch& later;
    const char* role;
    const char* says;
    const char* options;
  } cases[] = {
      {"stopped copy", waiting, "handed-over delivered", "already running but did not answer within 0.8 s",
       "(--autostart)"},
      {"lock without a socket", unheard, "handed-over undelivered",
       "already running but could not be reached (the running copy did not answer)", "(--model karaoke)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.later.role, c.role);
    EXPECT_EQ(c.later.exitCode, 1);
    ASSERT_EQ(c.later.said.size(), 1u);
    EXPECT_THAT(c.later.said[0], HasSubstr(c.says));
    EXPECT_THAT(c.later.said[0], HasSubstr(c.options));
    EXPECT_GE(c.later.tookMs, 700) << "after its wait";
    EXPECT_LT(c.later.tookMs, 5000) << "not a hang";
  }
}

}  // namespace
