#include "guard_link.h"

#include "owner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace pulseaudio_backend::detail {

namespace {

constexpr const char* kGuardName = "marlo-pulse-guard";
// How long destroying the link waits for the guard to end.
constexpr int kReapWaitMs = 2000;

// Names go on one line each, separated by spaces: anything else is replaced, so that a strange
// sink name can only cost its own stream the way back (the guard then uses the default sink).
std::string token(const std::string& name) {
  if (name.empty()) return "-";
  std::string t = name;
  for (char& ch : t)
    if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') return "-";
  return t;
}

}  // namespace

std::string defaultGuardExecutable() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / kGuardName;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
#ifdef SV_PULSE_GUARD_BUILD_PATH
  return SV_PULSE_GUARD_BUILD_PATH;
#else
  return {};
#endif
}

std::unique_ptr<GuardLink> GuardLink::spawn(const std::string& executable, const std::string& server,
                                            std::chrono::milliseconds requestTimeout, std::string* error) {
  if (executable.empty() || ::access(executable.c_str(), X_OK) != 0) {
    *error = "the sound-server guard is missing: " + (executable.empty() ? std::string(kGuardName) : executable);
    return nullptr;
  }
  int fds[2];
  // Close-on-exec, so that no other child of the app holds the app's end and keeps the guard
  // from seeing EOF; the guard's end becomes its standard input below.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    *error = std::string("cannot make the guard's socket: ") + std::strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
  // Nothing else of the app's reaches the guard (a descriptor it held would outlive the app).
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session (and so a process group) of its own: a kill of the app's group or session, or
  // the app's terminal going away, does not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const Owner owner = currentOwner();
  std::vector<std::string> args = {executable, server, std::to_string(owner.pid), std::to_string(owner.startTime),
                                   std::to_string(requestTimeout.count())};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    *error = "cannot start the sound-server guard " + executable + ": " + std::strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<GuardLink>(new GuardLink(fds[0], pid));
}

GuardLink::~GuardLink() {
  ::close(fd_);
  // A guard with nothing pending ends at once and is reaped here. One still giving streams back
  // (to a server that does not answer, say) is not waited for beyond kReapWaitMs: it works on
  // alone, and once this process ends it is nobody's zombie.
  int status = 0;
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, kReapWaitMs) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    while (::waitpid(pid_, &status, WNOHANG) < 0 && errno == EINTR) {
    }
    return;
  }
#endif
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void GuardLink::send(const std::string& line) {
  std::lock_guard lock(mutex_);
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void GuardLink::sinkCreated(const std::string& sink) { send("sink " + token(sink) + "\n"); }

void GuardLink::moved(const std::string& sink, std::uint32_t input, const std::string& from, const MovedProgram& program) {
  send("move " + token(sink) + " " + std::to_string(input) + " " + token(from) + " " + encodeMovedProgram(program) + "\n");
}

void GuardLink::movedBack(const std::string& sink, std::uint32_t input) {
  send("back " + token(sink) + " " + std::to_string(input) + "\n");
}

void GuardLink::held(const std::string& sink, std::uint32_t input) {
  send("hold " + token(sink) + " " + std::to_string(input) + "\n");
}

void GuardLink::freed(const std::string& sink, std::uint32_t input) {
  send("free " + token(sink) + " " + std::to_string(input) + "\n");
}

void GuardLink::kept(const std::string& sink, const StoredEntry& entry) {
  send("keep " + token(sink) + " " + encodeStoredEntry(entry) + "\n");
}

void GuardLink::chose(const std::string& sink, const StoredEntry& entry) {
  send("chose " + token(sink) + " " + encodeStoredEntry(entry) + "\n");
}

void GuardLink::released(const std::string& sink) { send("done " + token(sink) + "\n"); }

}  // namespace pulseaudio_backend::detail
