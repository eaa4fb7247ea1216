// Termination signals end the application gracefully, watched from outside: the application
// exits, which would end a test running inside it, so each case spawns a small application
// (termination_child.cpp) with posix_spawn, signals it and reads what it printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kLineTimeoutMs = 10'000;

// The spawned application with its stdout on a pipe. A child still running when the test ends
// (a failed expectation) is killed and reaped.
class Child {
 public:
  explicit Child(const char* mode) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Start from default dispositions and an empty mask whatever this process inherited
    // (nohup, a background job's ignored SIGINT), so every case sees the same child.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* const argv[] = {const_cast<char*>(APPKIT_TERMINATION_CHILD), const_cast<char*>(mode), nullptr};
    if (posix_spawn(&pid_, APPKIT_TERMINATION_CHILD, &actions, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }
  void signal(int s) const { kill(pid_, s); }

  // The next line the child printed; nothing once it closed its output or went quiet too long.
  std::optional<std::string> readLine() {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, kLineTimeoutMs) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::vector<std::string> readRest() {
    std::vector<std::string> lines;
    while (auto line = readLine()) lines.push_back(*line);
    return lines;
  }

  // The wait status once the child ended.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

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
    Child child(c.mode);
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
  Child child("later");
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
