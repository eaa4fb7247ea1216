// Quitting the application by signal, watched from outside: the application exits, which would
// end a test running inside it, so the test spawns app_termination_child with posix_spawn,
// signals it and reads what it printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kLineTimeoutMs = 10'000;

// The child with its stdin and stdout on pipes; killed and reaped if still running at the end.
class Child {
 public:
  Child() {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* const argv[] = {const_cast<char*>(APP_TERMINATION_CHILD), nullptr};
    if (posix_spawn(&pid_, APP_TERMINATION_CHILD, &actions, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }

  bool started() const { return pid_ > 0; }
  void signal(int s) const { kill(pid_, s); }
  void release() const {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(in_, &byte, 1);
  }

  // The next line the child printed, skipping Qt's own warnings; nothing once it closed its
  // output or went quiet too long.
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
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
};

TEST(AppTermination, TwoSigtermsGiveOneShutdownRunAndExitZero) {
  Child child;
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
