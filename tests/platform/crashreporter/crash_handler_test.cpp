// The crash handler end to end: a helper program (started with posix_spawn, never a fork of
// this threaded process) crashes with its own XDG folders and HOME; the next start, a reporter
// in this process over the same folders, uploads what the crash left.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "crashreporter/crash_handler.h"
#include "crashreporter/marker.h"
#include "loopback_https_server.h"
#include "reporter_fixture.h"

using namespace std::chrono;

namespace {

constexpr const char* kSkipReason =
    "the crash handler is off in sanitizer builds: the sanitizers own the fatal signals and the alternate stack";

struct Child {
  pid_t pid = -1;
  int stdoutFd = -1;  // read end of the child's stdout, when piped
  int stdinFd = -1;   // write end of the child's stdin, when piped
};

Child spawnHelper(const ReporterFolders& folders, const std::string& mode, bool pipes) {
  const std::string home = "HOME=" + folders.home.string();
  const std::string cache = "XDG_CACHE_HOME=" + folders.cache.string();
  const std::string state = "XDG_STATE_HOME=" + folders.state.string();
  char* envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>(cache.c_str()),
                  const_cast<char*>(state.c_str()), nullptr};
  char* argv[] = {const_cast<char*>(SV_CRASH_HELPER), const_cast<char*>(mode.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Child child;
  int out[2] = {-1, -1}, in[2] = {-1, -1};
  if (pipes) {
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (posix_spawn(&child.pid, SV_CRASH_HELPER, &actions, nullptr, argv, envp) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pipes) {
    ::close(out[1]);
    ::close(in[0]);
    child.stdoutFd = out[0];
    child.stdinFd = in[1];
  }
  return child;
}

// How the child ended: the signal that ended it, or 0 for an exit (with `exitCode`).
int waitFor(pid_t pid, int* exitCode = nullptr) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  if (exitCode) *exitCode = WEXITSTATUS(status);
  return 0;
}

// The next start: a reporter in this process over the child's folders uploads what it finds.
std::vector<nlohmann::json> nextStart(const ReporterFolders& folders, testsupport::LoopbackHttpsServer& server) {
  const auto before = server.requestCount();
  {
    crashreporter::Reporter reporter(
        folders.setup(std::make_shared<net::HttpsClient>(net::TlsOptions{server.caFile()})));
    reporter.start(ReporterFolders::options(server.url("/crash")));
    EXPECT_TRUE(reporter.flush(seconds(10)));
  }
  std::vector<nlohmann::json> events;
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) events.push_back(nlohmann::json::parse(requests[i].body));
  return events;
}

}  // namespace

TEST(CrashHandler, EachCrashBecomesOneFatalEventAtTheNextStart) {
  if (!crashreporter::kCrashHandlerAvailable) GTEST_SKIP() << kSkipReason;
  struct Case {
    const char* mode;
    int signal;  // 0: a normal exit
    int events;
    const char* exceptionType;
  };
  const Case cases[] = {
      {"segv", SIGSEGV, 1, nullptr},         {"null-write", SIGSEGV, 1, nullptr},
      {"abort", SIGABRT, 1, nullptr},        {"throw", SIGABRT, 1, "std::runtime_error"},
      {"chained", SIGSEGV, 1, nullptr},      {"sigterm", SIGTERM, 0, nullptr},
      {"exit", 0, 0, nullptr},
  };
  testsupport::LoopbackHttpsServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ReporterFolders folders;
    const Child child = spawnHelper(folders, c.mode, false);
    ASSERT_GT(child.pid, 0);
    int exitCode = -1;
    const int ended = waitFor(child.pid, &exitCode);
    EXPECT_EQ(ended, c.signal) << "exit code " << exitCode;
    // A crash or a kill leaves the marker; a normal exit deletes its own.
    EXPECT_EQ(ReporterFolders::filesIn(folders.markers()).size(), c.signal == 0 ? 0u : 1u);
    if (c.signal == 0) {
      EXPECT_EQ(exitCode, 0);
    }

    const auto events = nextStart(folders, server);
    std::printf("[ crash    ] %-10s child ended by %-8s fatal events uploaded: %zu\n", c.mode,
                ended ? crashreporter::signalName(ended).c_str() : "exit(0)", events.size());
    ASSERT_EQ(static_cast<int>(events.size()), c.events);
    EXPECT_TRUE(ReporterFolders::filesIn(folders.markers()).empty());  // every marker taken or dropped
    if (c.events == 0) continue;

    const auto& e = events.front();
    EXPECT_EQ(e["level"], "fatal");
    EXPECT_EQ(e["release"], std::string("com.marlo.live.helper@1.0+") + c.mode);  // the crashed run's
    EXPECT_EQ(e["dist"], c.mode);
    EXPECT_EQ(e["environment"], "crash-test");
    EXPECT_EQ(e["signal"]["number"], c.signal);
    EXPECT_EQ(e["signal"]["name"], crashreporter::signalName(c.signal));
    EXPECT_FALSE(e["stacktrace"].empty());
    if (c.exceptionType) {
      EXPECT_EQ(e["exception"]["type"], c.exceptionType);
      EXPECT_EQ(e["exception"]["value"], "cannot open ~/models/x.crypt");
    } else {
      EXPECT_FALSE(e.contains("exception"));
    }
    if (std::string(c.mode) == "chained") {
      EXPECT_TRUE(std::filesystem::exists(folders.home / "chained-handler-ran"));
    }
  }
}

TEST(CrashHandler, ALiveRunsMarkerIsNotTakenAndAKilledRunSendsNothing) {
  if (!crashreporter::kCrashHandlerAvailable) GTEST_SKIP() << kSkipReason;
  testsupport::LoopbackHttpsServer server;
  ReporterFolders folders;
  const Child child = spawnHelper(folders, "wait", true);
  ASSERT_GT(child.pid, 0);
  char ready[6] = {};
  ASSERT_EQ(::read(child.stdoutFd, ready, 5), 5);
  ASSERT_STREQ(ready, "ready");
  ASSERT_EQ(ReporterFolders::filesIn(folders.markers()).size(), 1u);

  EXPECT_TRUE(nextStart(folders, server).empty());
  EXPECT_EQ(ReporterFolders::filesIn(folders.markers()).size(), 1u);  // still the live run's

  ::kill(child.pid, SIGKILL);
  EXPECT_EQ(waitFor(child.pid), SIGKILL);
  ::close(child.stdoutFd);
  ::close(child.stdinFd);
  EXPECT_TRUE(nextStart(folders, server).empty());  // header only: nothing to report
  EXPECT_TRUE(ReporterFolders::filesIn(folders.markers()).empty());
  std::printf("[ crash    ] wait       child ended by SIGKILL  fatal events uploaded: 0\n");
}
