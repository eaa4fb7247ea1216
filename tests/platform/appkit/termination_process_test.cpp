// Termination signals end the application gracefully, watched from outside: the application
// exits, which would end a test running inside it, so each case spawns a small application
// (termination_child.cpp) with posix_spawn, signals it and reads what it printed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "spawned_child.h"

namespace {

// The small application in one of its modes.
testsupport::SpawnedChild spawn(const char* mode) { return testsupport::SpawnedChild({APPKIT_TERMINATION_CHILD, mode}); }

struct SignalCase {
  const char* name;
  const char* mode;
  int first;
  int second;  // sent once the child has been asked the first time
  std::vector<std::string> after;
};

const std::vector<SignalCase> kSignalCases = {
    {"two SIGTERMs while the delegate defers: one termination", "later", SIGTERM, SIGTERM,
     {"should-terminate 2", "will-terminate", "exit-code 0"}},
    {"SIGINT, then SIGHUP", "later", SIGINT, SIGHUP,
     {"should-terminate 2", "will-terminate", "exit-code 0"}},
    {"a second SIGTERM once terminating changes nothing", "now", SIGTERM, SIGTERM,
     {"will-terminate", "exit-code 0"}},
};

}  // namespace

TEST(TerminationSignals, ASecondSignalGivesOneTerminationAndExitZero) {
  for (const auto& c : kSignalCases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(c.mode);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.readLine(), "ready");
    child.signal(c.first);
    ASSERT_EQ(child.readLine(), "should-terminate 1");
    child.signal(c.second);
    EXPECT_EQ(child.readRest(), c.after);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A graceful quit that hangs (here: a delegate that never replies) is not the last word:
// SIGQUIT is not caught and ends the process.
TEST(TerminationSignals, SigquitStillEndsAHungQuit) {
  auto child = spawn("later");
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.readLine(), "ready");
  child.signal(SIGTERM);
  ASSERT_EQ(child.readLine(), "should-terminate 1");
  child.signal(SIGQUIT);
  EXPECT_EQ(child.readRest(), std::vector<std::string>{});
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
}
