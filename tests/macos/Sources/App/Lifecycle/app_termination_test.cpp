// Quitting the application by signal, watched from outside: the application exits, which would
// end a test running inside it, so the test spawns app_termination_child with posix_spawn,
// signals it and reads what it printed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "spawned_child.h"

namespace {

TEST(AppTermination, TwoSigtermsGiveOneShutdownRunAndExitZero) {
  testsupport::SpawnedChild child({APP_TERMINATION_CHILD});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.readLine(), "ready");
  child.signal(SIGTERM);
  ASSERT_EQ(child.readLine(), "should-terminate 1");
  ASSERT_EQ(child.readLine(), "engine-shutdown");
  child.signal(SIGTERM);
  ASSERT_EQ(child.readLine(), "should-terminate 2");
  child.release();  // the engine may now stop
  EXPECT_EQ(child.readRest(), (std::vector<std::string>{"will-terminate", "engine-shutdowns 1", "exit-code 0"}));
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
