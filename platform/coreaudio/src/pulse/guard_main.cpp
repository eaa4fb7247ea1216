// marlo-pulse-guard: undoes the capture sinks of an app that ended without releasing them.
// Usage: marlo-pulse-guard <server> [<owner pid> <owner start time> [<request timeout ms>]]
// (server empty: libpulse's own lookup; timeout 0 or absent: libpulse's own), its standard input
// being the app's end of the link; the lines it reads are described in guard_link.h.
//
// A server that does not answer (frozen) is tried again, once a second, until it answers or is
// gone: only a listing that no longer shows a capture sink proves it undone, and a server that
// has refused connections for a minute (none runs) took its sinks with it.
//
// Every wait for the server is bounded by the request timeout (libpulse's 30 s when none is
// given), through a timer on libpulse's loop thread. A watchdog thread of its own bounds them
// too, should that loop thread never fire the timer (or never let go of its lock): when neither
// a connection attempt nor a request has ended for that bound plus kWatchdogGrace, it ends the
// process (exit status 3). The guard's reserve then undoes what is pending; the reserve itself
// ends the same way. The connections carry no shared memory: the guard moves no audio.
//
// Two processes: the guard reads the app's lines and hands each on to its reserve (forked before
// anything else runs, in a process group of its own). At the app's end (EOF) the guard undoes
// what is pending and tells the reserve what it undid. The reserve acts when the guard has ended
// (EOF on its link) with something still pending: once the owner no longer runs, it undoes it.
// A guard that ended while the app still ran was killed alone, and the reserve never heard what
// the app did after: a pending sink it then finds gone was released by the app, and only the
// stream-restore entries that still name it are put back (not what the user chose since).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "owner.h"
#include "pipewire_targets.h"
#include "stream_restore.h"

using namespace pulseaudio_backend::detail;

namespace {

// Between two attempts at a server that did not answer.
constexpr int kRetryMs = 1000;
// A server refusing connections for this long runs no more (and took its sinks with it). A
// frozen server also comes to refuse once its queue of connections waiting to be accepted is
// full, so a refusal alone proves nothing.
constexpr auto kRefusedFor = std::chrono::seconds(60);
// Only where pidfd_open(2) is missing (Linux before 5.3): how often the owner is looked for.
constexpr int kOwnerFallbackPollMs = 1000;
// libpulse's own bound on a wait for the server, when the app gave no request timeout.
constexpr auto kLibpulseTimeout = std::chrono::seconds(30);
// How much longer than its bound a wait for the server may last before the watchdog ends the
// process: the loop thread's timer may fire late on a loaded machine.
constexpr auto kWatchdogGrace = std::chrono::seconds(5);
// The exit status of a process the watchdog ended.
constexpr int kWatchdogExit = 3;

// Ends the process when, while it watches, nothing called watch() again for `limit`. Its own
// thread: it does not rely on libpulse's loop thread, nor on the main-loop lock that thread
// may hold for good.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, const char* who)
      : limit_(limit),
        message_(std::string(who) + "the sound server's connection made no progress for " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                 " s (libpulse's loop is stuck): ending\n"),
        thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Something is due within the limit from now.
  void watch() {
    {
      std::lock_guard lock(mutex_);
      due_ = std::chrono::steady_clock::now() + limit_;
    }
    wake_.notify_one();
  }
  // Nothing is due (a pause between attempts).
  void rest() {
    std::lock_guard lock(mutex_);
    due_.reset();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!due_) {
        wake_.wait(lock);
      } else if (std::chrono::steady_clock::now() >= *due_) {
        // No stdio: another thread may hold its lock. The loop thread ends with the process.
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message_.data(), message_.size());
        ::_exit(kWatchdogExit);
      } else {
        wake_.wait_until(lock, *due_);
      }
    }
  }

  const std::chrono::milliseconds limit_;
  const std::string message_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is made
};

// A pending capture sink: where each stream moved onto it came from, and the streams muted for
// it instead (their program forbids moving them).
struct Sink {
  std::map<std::uint32_t, std::string> origins;
  std::map<std::uint32_t, MovedProgram> programs;  // the programs of the streams moved onto it, by stream
  std::set<std::uint32_t> held;
  std::map<std::string, StoredEntry> stored;  // stream-restore's entries as they were, by key
  std::vector<OwnChoice> ownChoices;          // undoing: streams moved back to their own choice so far
};
// Pending capture sinks by name.
using Pending = std::map<std::string, Sink>;

void note(Pending& pending, const std::string& line) {
  std::istringstream in(line);
  std::string verb, sink;
  if (!(in >> verb >> sink) || !isCaptureSink(sink)) return;
  if (verb == "sink") {
    pending[sink];
  } else if (verb == "done") {
    pending.erase(sink);
  } else if (verb == "keep" || verb == "chose") {
    auto it = pending.find(sink);
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (it == pending.end()) return;
    auto entry = decodeStoredEntry(rest);
    if (!entry) return;
    // The first one read is what Live found; the user's own choice replaces it.
    if (verb == "keep")
      it->second.stored.emplace(entry->key, *entry);
    else
      it->second.stored.insert_or_assign(entry->key, *entry);
  } else if (verb == "move" || verb == "back" || verb == "hold" || verb == "free") {
    std::uint32_t input = 0;
    if (!(in >> input)) return;
    auto it = pending.find(sink);
    if (it == pending.end()) return;
    std::string from;
    if (verb == "hold") {
      it->second.held.insert(input);
    } else if (verb == "free") {
      it->second.held.erase(input);
    } else if (verb == "move" && (in >> from)) {
      if (from != "-")
        it->second.origins[input] = from;
      else
        it->second.origins.erase(input);  // from the default sink: goes to the default then
      std::string rest;
      std::getline(in >> std::ws, rest);
      if (auto program = decodeMovedProgram(rest)) {
        program->origin = from == "-" ? "" : from;
        it->second.programs[input] = *program;
      }
    } else {
      it->second.origins.erase(input);
      it->second.programs.erase(input);
    }
  }
}

// Unmutes the streams `sinkName` holds muted while the sink is still there: its presence proves
// the server is the one that muted them (one started again numbers its streams anew). A stream
// gone meanwhile is skipped. False when the server did not answer: the rest is tried again.
bool unmuteHeld(Client& client, const std::string& sinkName, std::set<std::uint32_t>& held) {
  if (held.empty()) return true;
  auto all = client.sinks();
  if (!all) return false;
  if (std::none_of(all->begin(), all->end(), [&](const SinkInfo& s) { return s.name == sinkName; })) {
    held.clear();
    return true;
  }
  for (auto it = held.begin(); it != held.end();) {
    if (client.muteSinkInput(*it, false) || client.error() == PA_ERR_NOENTITY)
      it = held.erase(it);
    else
      ++it;
  }
  return held.empty();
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

// Undoes every pending sink, trying again while the server does not answer, and says on
// standard error, after `who`, how many could not be; the names of those undone. `linesLost`:
// the app may have gone on after the last line came (the reserve of a guard that ended first).
std::vector<std::string> undo(const std::string& server, const Pending& pending, const char* who,
                              std::chrono::milliseconds timeout, bool linesLost) {
  std::vector<std::string> undone;
  Pending left = pending;
  // Every attempt since refusedSince was refused. (Two plain variables: GCC 12 takes an optional
  // time point here for uninitialised.)
  bool refused = false;
  std::chrono::steady_clock::time_point refusedSince{};
  Watchdog watchdog((timeout.count() > 0 ? timeout : kLibpulseTimeout) + kWatchdogGrace, who);
  for (bool first = true; !left.empty(); first = false) {
    std::string error;
    watchdog.watch();
    auto client = Client::open(server, "Marlo Live guard", &error);
    if (!client) {
      std::fprintf(stderr, "marlo-pulse-guard: %s\n", error.c_str());
      break;
    }
    client->setRequestTimeout(timeout);
    client->setSharedMemory(false);
    client->setProgressHandler([&watchdog] { watchdog.watch(); });
    bool absent = false;
    {
      Locked lock(*client);
      if (client->reconnect(&error)) {
        for (auto it = left.begin(); it != left.end();) {
          const auto sinks = client->sinks();
          const bool gone = sinks && std::none_of(sinks->begin(), sinks->end(), [&](const SinkInfo& s) { return s.name == it->first; });
          bool done = false;
          if (!sinks) {
          } else if (gone && linesLost) {
            // Released by the app after the lines stopped (or gone with a restarted server): its
            // streams are not ours to touch, and of its entries only those still naming it are
            // put back; the others are what the app put back, or what the user chose since.
            done = restoreStoredEntries(*client, it->first, it->second.stored, true);
          } else if (gone) {
            // Gone with its server, which was started again: no stream of it is left to move back.
            // The routing its moves stored is put back as the moves back would have left it.
            done = restoreStoredEntries(*client, it->first, it->second.stored) &&
                   putBackStoredTargets(server, eachProgramOnce(it->second.programs), timeout, [&watchdog](bool pipewireWait) {
                     // A wait for PipeWire's metadata is bounded on its own (not by libpulse's loop).
                     if (pipewireWait)
                       watchdog.rest();
                     else
                       watchdog.watch();
                   });
          } else {
            done = unmuteHeld(*client, it->first, it->second.held) &&
                   restoreAndUnload(*client, it->first, it->second.origins, &it->second.ownChoices) &&
                   restoreStoredEntries(*client, it->first, it->second.stored);
            // What the moves back saved in PipeWire's metadata, WirePlumber would keep as the
            // programs' own choice (no PipeWire: no nodes).
            // (A wait bounded on its own, not by libpulse's loop: the watchdog rests meanwhile.)
            if (done && !it->second.ownChoices.empty()) {
              watchdog.rest();
              if (!clearStreamTargets(it->second.ownChoices, kTargetsWait))
                std::fprintf(stderr, "%sPipeWire did not show the targets of the moves back in time: WirePlumber may keep them\n", who);
              watchdog.watch();
            }
          }
          if (done) {
            undone.push_back(it->first);
            it = left.erase(it);
          } else {
            ++it;
          }
        }
      } else {
        // Refused for long enough: no server runs, its sinks went with it.
        const auto now = std::chrono::steady_clock::now();
        if (client->error() != PA_ERR_CONNECTIONREFUSED) {
          refused = false;
        } else if (!refused) {
          refused = true;
          refusedSince = now;
        }
        absent = refused && now - refusedSince >= kRefusedFor;
        if (first || absent) std::fprintf(stderr, "marlo-pulse-guard: %s\n", error.c_str());
      }
    }
    if (absent || left.empty()) break;
    if (first) std::fprintf(stderr, "%s%zu capture sink(s) not removed yet: trying again until the sound server answers\n",
                            who, left.size());
    client.reset();
    watchdog.rest();
    ::poll(nullptr, 0, kRetryMs);
  }
  if (const std::size_t failed = pending.size() - undone.size())
    std::fprintf(stderr, "%s%zu capture sink(s) could not be removed\n", who, failed);
  return undone;
}

// Returns once the owner no longer runs: waits on a pidfd of it (no polling), else looks every
// kOwnerFallbackPollMs.
void awaitOwnerEnd(const Owner& owner) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, owner.pid, 0));
  if (fd >= 0) {
    // Opened before the check: if the pid was reused meanwhile, the check sees another start time.
    if (runs(owner)) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    ::close(fd);
    return;
  }
#endif
  while (runs(owner)) ::poll(nullptr, 0, kOwnerFallbackPollMs);
}

std::chrono::milliseconds parseTimeout(int argc, char** argv) {
  if (argc < 5) return {};
  const std::string text = argv[4];
  long long ms = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), ms).ec != std::errc() || ms < 0 || ms > 600000) return {};
  return std::chrono::milliseconds(ms);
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
int reserve(int fd, const std::string& server, const Owner& owner, std::chrono::milliseconds timeout) {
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
  // The guard undoes only after the app's end: one that ended while the app still ran was killed
  // alone, and what the app did after that (a sink released, say) never came here.
  const bool linesLost = runs(owner);
  awaitOwnerEnd(owner);
  return undo(server, pending, "marlo-pulse-guard: reserve: ", timeout, linesLost).size() == pending.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The app's terminal may send these to everyone in its session; the guard waits for EOF.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string server = argc > 1 ? argv[1] : "";
  const std::chrono::milliseconds timeout = parseTimeout(argc, argv);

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
        return reserve(fds[1], server, *owner, timeout);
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
  const auto undone = undo(server, pending, "marlo-pulse-guard: ", timeout, false);
  for (const auto& sink : undone) sendLine(toReserve, "done " + sink);
  return undone.size() == pending.size() ? 0 : 1;
}
