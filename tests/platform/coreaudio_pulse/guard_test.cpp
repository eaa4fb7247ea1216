// The guard ends within the time it promises, whatever libpulse's loop thread does: a loop thread
// that never fires the request timer (stopped here with ptrace) gets the guard ended by its
// watchdog and its reserve gives the audio back; and a server killed at many points of the
// guard's connection leaves neither the guard nor its reserve running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pulse_fixture.h"

extern char** environ;

namespace pulsetest {
namespace {

// The guard's request timeout here, and how long past it its watchdog waits (guard_main.cpp).
constexpr auto kRequestTimeout = 1000ms;
constexpr auto kWatchdogGrace = 5000ms;
// What a loaded machine may add to a bound: scheduling, a server restart, one retry (1 s).
constexpr auto kSlack = 4000ms;
constexpr int kWatchdogExit = 3;

// A guard started by the test itself, as the app starts it, its standard input our socket.
class GuardProcess {
 public:
  // `owner`: a process that no longer runs, so that its reserve acts as soon as the guard ends.
  static std::unique_ptr<GuardProcess> start(const PrivateServer& server, pid_t owner, const std::string& errors) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> args = {SV_PULSE_GUARD, server.serverString(), std::to_string(owner), "1",
                                     std::to_string(kRequestTimeout.count())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    return std::unique_ptr<GuardProcess>(new GuardProcess(pid, fds[0]));
  }
  ~GuardProcess() {
    if (link_ >= 0) ::close(link_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      exitStatus(std::chrono::milliseconds::max());
    }
  }
  pid_t pid() const { return pid_; }
  void tell(const std::string& lines) { ASSERT_EQ(::write(link_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size())); }
  // The app's end: the guard sees EOF.
  void appEnded() {
    ::close(link_);
    link_ = -1;
  }
  // Its exit status once it ended within `within`; -1 when it still runs.
  int exitStatus(std::chrono::milliseconds within) {
    const auto end = within == std::chrono::milliseconds::max() ? std::chrono::steady_clock::time_point::max()
                                                                : std::chrono::steady_clock::now() + within;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 && errno != EINTR) {  // reaped by the server's sweep
        reaped_ = true;
        return -2;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  GuardProcess(pid_t pid, int link) : pid_(pid), link_(link) {}
  pid_t pid_;
  int link_;
  bool reaped_ = false;
};

// A process ID that no longer runs.
pid_t endedProcess() {
  auto child = Child::spawn({"true"}, {});
  if (!child) return 0;
  const pid_t pid = child->pid();
  child->wait();
  return pid;
}

pid_t childOf(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string text = readText(entry.path() / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) return std::stoi(name);
  }
  return 0;
}

// Whether the process a pidfd names ended within `within`.
bool endsWithin(int pidfd, std::chrono::milliseconds within) {
  pollfd p{pidfd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The thread of `pid` that runs libpulse's threaded main loop, or 0.
pid_t loopThreadOf(pid_t pid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (readText(entry.path() / "comm") == "threaded-ml\n") return std::stoi(entry.path().filename());
  return 0;
}

// Stops one thread of a child (the rest runs on); false when it ended first.
bool stopThread(pid_t tid) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  int status = 0;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && ::waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status))
    return true;
  ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return false;
}

std::string sinkOf(const PrivateServer& server, unsigned input) {
  for (const auto& [index, sink] : server.sinkInputSinks())
    if (index == input) return sink;
  return "";
}

using GuardEnds = PulseFixture;

// A wait for a frozen server, whose timer libpulse's loop thread never fires: the watchdog ends
// the guard within its bound, and its reserve moves the stream back and unloads the sink once
// the server answers again.
TEST_F(GuardEnds, AGuardWhoseLoopNeverFiresItsTimerIsEndedAndItsReserveGivesTheAudioBack) {
  auto player = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  const unsigned input = server_->sinkInputSinks()[0].first;
  const std::string sink = "marlo_live_capture_1_1";
  ASSERT_EQ(server_->pactl({"load-module", "module-null-sink", "sink_name=" + sink, "rate=48000", "format=float32le",
                            "channels=2"}),
            0);
  ASSERT_EQ(server_->pactl({"move-sink-input", std::to_string(input), sink}), 0);

  const std::string errors = server_->folder() + "/guard.stderr";
  auto guard = GuardProcess::start(*server_, endedProcess(), errors);
  ASSERT_NE(guard, nullptr);
  guard->tell("sink " + sink + "\nmove " + sink + " " + std::to_string(input) + " speaker\n");
  pid_t reserve = 0;
  ASSERT_TRUE(eventually([&] { return (reserve = childOf(guard->pid())) != 0; }));
  const int reserveFd = pidfdOpen(reserve);
  ASSERT_GE(reserveFd, 0);

  server_->kill(SIGSTOP);
  guard->appEnded();
  // Its loop thread stopped while it waits for the frozen server (an attempt that timed out
  // meanwhile ends its thread: the next attempt's is stopped then).
  pid_t loop = 0;
  ASSERT_TRUE(eventually([&] { return (loop = loopThreadOf(guard->pid())) != 0 && stopThread(loop); }, 10s))
      << readText(errors);
  const auto stopped = std::chrono::steady_clock::now();

  // The stopped thread ends with its process; it is ours to reap (we trace it) before the
  // process is.
  const bool ended = eventually([&] {
    int threadStatus = 0;
    return ::waitpid(loop, &threadStatus, __WALL | WNOHANG) == loop && (WIFEXITED(threadStatus) || WIFSIGNALED(threadStatus));
  }, kRequestTimeout + kWatchdogGrace + kSlack);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  if (!ended) {
    ::kill(guard->pid(), SIGKILL);
    int threadStatus = 0;
    ::waitpid(loop, &threadStatus, __WALL);
  }
  const int status = guard->exitStatus(2000ms);
  server_->kill(SIGCONT);
  ASSERT_TRUE(ended) << "the guard still ran; it said: " << readText(errors);
  ASSERT_EQ(status, kWatchdogExit) << readText(errors);
  // Not before its bound: at most one attempt (the request timeout) passed before the stop.
  EXPECT_GE(took, kWatchdogGrace);
  EXPECT_NE(readText(errors).find("made no progress"), std::string::npos) << readText(errors);

  EXPECT_TRUE(eventually([&] { return sinkOf(*server_, input) == "speaker"; }, 10s)) << readText(errors);
  const auto names = server_->sinkNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), sink), 0);
  EXPECT_TRUE(endsWithin(reserveFd, 5000ms)) << readText(errors);
  ::close(reserveFd);
  EXPECT_TRUE(eventually([&] { return speaker_->hears(440); }));
}

// The server killed while the guard connects, at many points of its connection (the guard is
// held still a varied moment after the server took its connection, the server is killed and the
// guard goes on), then started again: the guard and its reserve end within the guard's bound.
TEST_F(GuardEnds, AServerKilledAtAnyPointOfTheGuardsConnectionLeavesNoGuardRunning) {
  const std::string errors = server_->folder() + "/guard.stderr";
  const auto bound = kRequestTimeout + kWatchdogGrace + kSlack;
  const pid_t owner = endedProcess();
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    const auto delay = std::chrono::microseconds(round * 3000 / kRounds);
    SCOPED_TRACE("the guard held " + std::to_string(delay.count()) + " µs after the server took its connection");
    auto guard = GuardProcess::start(*server_, owner, errors);
    ASSERT_NE(guard, nullptr);
    guard->tell("sink marlo_live_capture_1_" + std::to_string(round) + "\n");
    pid_t reserve = 0;
    ASSERT_TRUE(eventually([&] { return (reserve = childOf(guard->pid())) != 0; }));
    const int reserveFd = pidfdOpen(reserve);
    ASSERT_GE(reserveFd, 0);

    const std::string fds = "/proc/" + std::to_string(server_->pid()) + "/fd";
    const auto count = [&] {
      std::error_code ec;
      return std::distance(std::filesystem::directory_iterator(fds, ec), std::filesystem::directory_iterator());
    };
    const auto before = count();
    guard->appEnded();
    eventually([&] { return count() > before; }, 2000ms);  // a guard that connected and left already is fine too
    std::this_thread::sleep_for(delay);
    ::kill(guard->pid(), SIGSTOP);
    std::this_thread::sleep_for(20ms);  // the server answers what it got meanwhile
    server_->kill(SIGKILL);
    std::string error;
    ::kill(guard->pid(), SIGCONT);
    ASSERT_TRUE(server_->restart(&error)) << error;

    const int status = guard->exitStatus(bound);
    ASSERT_NE(status, -1) << "the guard still runs; it said: " << readText(errors);
    EXPECT_TRUE(status == 0 || status == kWatchdogExit) << status << ": " << readText(errors);
    EXPECT_TRUE(endsWithin(reserveFd, status == 0 ? 2000ms : bound)) << "its reserve still runs: " << readText(errors);
    ::close(reserveFd);
  }
  const auto names = server_->sinkNames();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("marlo_live_capture_", 0) == 0; }),
            0);
  EXPECT_EQ(readText(errors).find("made no progress"), std::string::npos)
      << "libpulse's loop got stuck; the watchdog ended the guard: " << readText(errors);
}

}  // namespace
}  // namespace pulsetest
