// marlo-pulse-guard: undoes the capture sinks of an app that ended without releasing them.
// Usage: marlo-pulse-guard <server> [<owner pid> <owner start time>] (server empty: libpulse's
// own lookup), its standard input being the app's end of the link; the lines it reads are
// described in guard_link.h.
//
// Two processes: the guard reads the app's lines and hands each on to its reserve (forked before
// anything else runs, in a process group of its own). At the app's end (EOF) the guard undoes
// what is pending and tells the reserve what it undid. The reserve acts when the guard has ended
// (EOF on its link) with something still pending: once the owner no longer runs, it undoes it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "owner.h"

using namespace pulseaudio_backend::detail;

namespace {

constexpr int kOwnerPollMs = 20;

// Pending capture sinks: name → (stream → the sink it came from).
using Pending = std::map<std::string, std::map<std::uint32_t, std::string>>;

void note(Pending& pending, const std::string& line) {
  std::istringstream in(line);
  std::string verb, sink;
  if (!(in >> verb >> sink) || !isCaptureSink(sink)) return;
  if (verb == "sink") {
    pending[sink];
  } else if (verb == "done") {
    pending.erase(sink);
  } else if (verb == "move" || verb == "back") {
    std::uint32_t input = 0;
    if (!(in >> input)) return;
    auto it = pending.find(sink);
    if (it == pending.end()) return;
    std::string from;
    if (verb == "move" && (in >> from) && from != "-")
      it->second[input] = from;
    else
      it->second.erase(input);  // back, or from the default sink: goes to the default then
  }
}

void sendLine(int fd, const std::string& line) {
  if (fd < 0) return;
  const std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reserve is gone: only its help is lost
    sent += static_cast<std::size_t>(n);
  }
}

// Undoes every pending sink and says on standard error, after `who`, how many could not be; the
// names of those undone.
std::vector<std::string> undo(const std::string& server, const Pending& pending, const char* who) {
  std::vector<std::string> undone;
  std::string error;
  if (auto client = Client::connect(server, "Marlo Live guard", &error)) {
    Locked lock(*client);
    for (const auto& [sink, origins] : pending)
      if (restoreAndUnload(*client, sink, origins)) undone.push_back(sink);
  } else {
    std::fprintf(stderr, "marlo-pulse-guard: %s\n", error.c_str());
  }
  if (const std::size_t failed = pending.size() - undone.size())
    std::fprintf(stderr, "%s%zu capture sink(s) could not be removed\n", who, failed);
  return undone;
}

std::optional<Owner> parseOwner(int argc, char** argv) {
  if (argc < 4) return std::nullopt;
  Owner o;
  const std::string pid = argv[2], start = argv[3];
  if (std::from_chars(pid.data(), pid.data() + pid.size(), o.pid).ec != std::errc() || o.pid <= 0) return std::nullopt;
  if (std::from_chars(start.data(), start.data() + start.size(), o.startTime).ec != std::errc()) return std::nullopt;
  return o;
}

// The reserve: lines from the guard until it ends, then the owner's end, then the undoing.
int reserve(int fd, const std::string& server, const Owner& owner) {
  Pending pending;
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1))
      note(pending, buffer.substr(0, end));
  }
  ::close(fd);
  if (pending.empty()) return 0;
  while (runs(owner)) ::poll(nullptr, 0, kOwnerPollMs);
  return undo(server, pending, "marlo-pulse-guard: reserve: ").size() == pending.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The app's terminal may send these to everyone in its session; the guard waits for EOF.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string server = argc > 1 ? argv[1] : "";

  // Without its owner named (or with no way to make it) the guard works alone.
  int toReserve = -1;
  if (const auto owner = parseOwner(argc, argv)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        ::close(STDIN_FILENO);  // the app's link is the guard's alone
        ::setpgid(0, 0);
        return reserve(fds[1], server, *owner);
      }
      ::close(fds[1]);
      if (pid > 0)
        toReserve = fds[0];
      else
        ::close(fds[0]);
    }
  }

  Pending pending;
  std::string line;
  while (std::getline(std::cin, line)) {
    note(pending, line);
    sendLine(toReserve, line);
  }
  if (pending.empty()) return 0;
  const auto undone = undo(server, pending, "marlo-pulse-guard: ");
  for (const auto& sink : undone) sendLine(toReserve, "done " + sink);
  return undone.size() == pending.size() ? 0 : 1;
}
