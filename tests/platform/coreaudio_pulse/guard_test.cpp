// The guard ends within the time it promises, whatever libpulse's loop thread does: a loop thread
// that never fires the request timer (stopped here with ptrace) gets the guard ended by its
// watchdog and its reserve gives the audio back; and a server killed at each point of the
// guard's connection (after each of its exchanges with the server, the guard stepped with
// ptrace) leaves neither the guard nor its reserve running, and never gets libpulse's loop stuck.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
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
  // Reaped by the test already.
  void forget() { reaped_ = true; }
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

// Whether the address a connect(2) of thread `tid` names (at `address`, `length` bytes) is the
// Unix socket at `path` (libc connects elsewhere too: the name service, the log).
bool connectsTo(pid_t tid, std::uint64_t address, std::uint64_t length, const std::string& path) {
  sockaddr_un where{};
  if (length < offsetof(sockaddr_un, sun_path) || length > sizeof where) return false;
  iovec local{&where, static_cast<std::size_t>(length)};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), static_cast<std::size_t>(length)};
  if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(length) || where.sun_family != AF_UNIX)
    return false;
  const std::size_t size = static_cast<std::size_t>(length) - offsetof(sockaddr_un, sun_path);
  return std::string(where.sun_path, strnlen(where.sun_path, size)) == path;
}

// The guard run system call by system call (every thread of it) once `appEnds` gave it its EOF;
// the server is killed as the guard's `point`-th exchange with it (connect(2), each read or write
// on that connection) has returned, and the guard runs on freely.
// The guard's exit status when it ended before that point (the rest of its work lies before it),
// else -1.
int killServerAtSystemCall(pid_t guard, const std::string& socket, int point, const std::function<void()>& appEnds,
                           const std::function<void()>& killServer) {
  const auto options = reinterpret_cast<void*>(static_cast<std::uintptr_t>(PTRACE_O_TRACECLONE | PTRACE_O_TRACESYSGOOD));
  if (::ptrace(PTRACE_SEIZE, guard, nullptr, options) != 0 || ::ptrace(PTRACE_INTERRUPT, guard, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "cannot trace the guard: " << std::strerror(errno);
    return -1;
  }
  appEnds();  // traced from before it reads the EOF
  std::vector<pid_t> threads = {guard};
  const auto resume = [](pid_t tid, int sig) {
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<std::uintptr_t>(sig)));
  };
  // The next stop (or end) of any thread, polled thread by thread: a wait for any child would
  // reap the test's other children (pactl, the server).
  const auto next = [&](int* status) -> pid_t {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      for (const pid_t tid : threads)
        if (::waitpid(tid, status, __WALL | WNOHANG) == tid) return tid;
      std::this_thread::sleep_for(200us);  // a stepped guard waits for us: no need to spin
    }
    return 0;
  };
  // A clone stop names the new thread, traced from its start.
  const auto learnClone = [&](pid_t tid, int status) {
    if (status >> 16 != PTRACE_EVENT_CLONE) return false;
    unsigned long child = 0;
    ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);
    threads.push_back(static_cast<pid_t>(child));
    return true;
  };
  long long server = -1;  // the descriptor of the guard's connection to the server
  std::map<pid_t, bool> onServer;  // per thread: the system call it is in uses that connection
  int stops = 0;
  pid_t held = 0;  // the thread stopped where the server was killed
  for (;;) {
    int status = 0;
    const pid_t tid = next(&status);
    if (tid == 0) {
      ADD_FAILURE() << "the traced guard made no system call for 10 s";
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      threads.erase(std::find(threads.begin(), threads.end(), tid));
      if (tid == guard) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      continue;
    }
    if (learnClone(tid, status) || status >> 16 == PTRACE_EVENT_STOP) {
      resume(tid, 0);
      continue;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      resume(tid, WSTOPSIG(status));  // a signal of the guard's own
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
      resume(tid, 0);
      continue;
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      const auto nr = info.entry.nr;
      const auto fd = static_cast<long long>(info.entry.args[0]);
      if (nr == SYS_connect && connectsTo(tid, info.entry.args[1], info.entry.args[2], socket)) server = fd;
      onServer[tid] = server >= 0 && fd == server &&
                      (nr == SYS_read || nr == SYS_write || nr == SYS_sendto || nr == SYS_recvfrom || nr == SYS_sendmsg ||
                       nr == SYS_recvmsg || nr == SYS_connect);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && onServer[tid] && ++stops == point) {
      killServer();
      held = tid;
      break;
    }
    resume(tid, 0);
  }
  // Let every thread go: each stopped (an interrupt, or the stop it had pending), then detached.
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const pid_t tid = threads[i];
    if (tid == held) {
      ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      continue;
    }
    ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    for (;;) {
      int status = 0;
      if (::waitpid(tid, &status, __WALL) != tid || WIFEXITED(status) || WIFSIGNALED(status)) break;
      if (learnClone(tid, status)) {
        resume(tid, 0);
        continue;
      }
      ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      break;
    }
  }
  return -1;
}

// The server killed at every point of the guard's connection to it (after each of its exchanges
// with the server), then started again: the guard and its reserve end within the guard's bound,
// and no wait of theirs outlasted its timeout (libpulse's loop never got stuck: with shared
// memory it spun for good at several of these points).
TEST_F(GuardEnds, AServerKilledAtAnyPointOfTheGuardsConnectionLeavesNoGuardRunning) {
  const std::string errors = server_->folder() + "/guard.stderr";
  const auto bound = kRequestTimeout + kWatchdogGrace + kSlack;
  const pid_t owner = endedProcess();
  // Past the last point the guard has ended before the kill; a cap in case it never does.
  constexpr int kMostPoints = 80;
  int point = 1;
  for (; point <= kMostPoints; ++point) {
    SCOPED_TRACE("the server killed after the guard's exchange " + std::to_string(point) + " with it");
    auto guard = GuardProcess::start(*server_, owner, errors);
    ASSERT_NE(guard, nullptr);
    guard->tell("sink marlo_live_capture_1_" + std::to_string(point) + "\n");
    pid_t reserve = 0;
    ASSERT_TRUE(eventually([&] { return (reserve = childOf(guard->pid())) != 0; }));
    const int reserveFd = pidfdOpen(reserve);
    ASSERT_GE(reserveFd, 0);
    ASSERT_TRUE(eventually([&] { return waitsOnStandardInput(guard->pid()); }));
    const int early = killServerAtSystemCall(guard->pid(), server_->folder() + "/native", point, [&] { guard->appEnded(); },
                                             [&] { server_->stop(); });
    if (early >= 0) {
      // Its whole work came before this point: the sweep is over. (Its status is not its own
      // under AddressSanitizer: the leak check at exit cannot attach to a traced process.)
      guard->forget();
      ::close(reserveFd);
      break;
    }
    std::string error;
    ASSERT_TRUE(server_->restart(&error)) << error;
    const int status = guard->exitStatus(bound);
    ASSERT_NE(status, -1) << "the guard still runs; it said: " << readText(errors);
    // Ended by its watchdog (3) would keep the promise too, but shows libpulse's loop stuck.
    EXPECT_EQ(status, 0) << "libpulse's loop got stuck here; the guard said: " << readText(errors);
    EXPECT_TRUE(endsWithin(reserveFd, status == 0 ? 2000ms : bound)) << "its reserve still runs: " << readText(errors);
    ::close(reserveFd);
  }
  EXPECT_LE(point, kMostPoints) << "the guard never got to its end";
  EXPECT_GT(point, 5) << "too few points of its connection: " << readText(errors);
}

}  // namespace
}  // namespace pulsetest
