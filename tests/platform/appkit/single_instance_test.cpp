// One running copy, watched from outside: each launch is a small program
// (single_instance_child.cpp) started against one private runtime folder.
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

testsupport::SpawnedChild launch(const std::filesystem::path& folder) {
  return testsupport::SpawnedChild({SINGLE_INSTANCE_CHILD, folder.string()});
}

// Launches a later copy and expects it to hand over and exit 0 within a second.
void expectHandOver(const std::filesystem::path& folder, const char* expected, int withinMs = 1000) {
  const auto began = Clock::now();
  auto second = launch(folder);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.readLine(), expected);
  const int status = second.wait();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took.count(), withinMs) << "the later launch took " << took.count() << " ms";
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
    expectHandOver(dir.path(), "handed-over delivered");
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
  expectHandOver(dir.path(), "handed-over delivered");
  EXPECT_EQ(next.readLine(), "activated");
}

// A running copy that does not answer in time (here: stopped, holding the lock and its socket)
// costs a later launch its wait (0.8 s), not a hang: it exits 0, its request waiting in the
// socket, and the copy handles it once it runs again.
TEST(SingleInstance, ALaterLaunchDoesNotHangOnACopyThatDoesNotAnswer) {
  TestDir dir;
  auto first = launch(dir.path());
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.readLine(), "primary");
  ASSERT_EQ(first.readLine(), "listening");
  first.signal(SIGSTOP);  // holds the lock, answers nothing
  expectHandOver(dir.path(), "handed-over delivered", 5000);
  first.signal(SIGCONT);
  EXPECT_EQ(first.readLine(), "activated");
}

// Without a running copy's socket (the lock held by a process that never listens) a later launch
// gives up after its wait, exits 0 and says it could not hand over.
TEST(SingleInstance, ALockWithoutASocketEndsTheLaterLaunchAfterItsWait) {
  TestDir dir;
  const int fd = ::open((dir.path() / "MarloLiveMacOS.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  expectHandOver(dir.path(), "handed-over undelivered", 5000);
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"MarloLiveMacOS.lock"});
  ::close(fd);
}

}  // namespace
