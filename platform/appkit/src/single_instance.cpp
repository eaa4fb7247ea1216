/*
 * Lets one copy of a program run per name and folder: a lock file decides which copy is first, and
 * a local socket carries requests to it from later ones. claim() ends in one of three roles:
 * primary with the lock held, handed over to the lock's holder, or unguarded with a reason. The
 * primary has to call listen() before requests are answered; until then later copies retry until
 * their deadline. State owns both the lock descriptor and the server, so the lock lasts as long as
 * the object that claimed it.
 */
#include "appkit/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/files.h"

namespace appkit {
namespace {

constexpr const char kActivate[] = "activate\n";
constexpr const char kOk[] = "ok\n";
constexpr qint64 kMaxRequestBytes = 64;

using Clock = std::chrono::steady_clock;

// Stops at zero, because poll() takes a negative timeout as waiting without end.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One attempt: connect, send the request, read the answer before the deadline. Refused or
// missing sockets (a copy still starting, or one that has just ended) answer `retry`; a request
// sent whole but not answered in time (a busy copy) waits in the socket for the copy: `queued`.
enum class Attempt { confirmed, queued, retry, failed };

Attempt askRunningCopy(const std::filesystem::path& socketPath, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  // The path needs room for its terminating zero, so a length equal to the array is already too
  // long.
  if (path.size() >= sizeof(address.sun_path)) return Attempt::failed;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Attempt::failed;
  // Closes the descriptor on each return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN) ? Attempt::retry : Attempt::failed;
  }
  const std::size_t length = sizeof(kActivate) - 1;
  // MSG_NOSIGNAL makes a hung-up peer an error return here instead of a SIGPIPE that would end the
  // process.
  if (::send(fd, kActivate, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return Attempt::retry;
  std::string answer;
  // A stream may deliver the answer in pieces, so keep reading until its three bytes are there.
  while (answer.size() < sizeof(kOk) - 1) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // The request has gone out whole by now; answering `retry` would make claim() send a second
    // one.
    if (ready == 0) return Attempt::queued;
    if (ready < 0) return Attempt::failed;
    char buffer[8];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Attempt::retry;  // closed before answering: a copy that is ending
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer.compare(0, sizeof(kOk) - 1, kOk) == 0 ? Attempt::confirmed : Attempt::failed;
}

}  // namespace

struct SingleInstance::State {
  // Starts as unguarded, so the early returns in claim() only have to fill in the reason.
  Role role = Role::unguarded;
  bool delivered = false;
  bool answered = false;
  std::string reason;
  std::filesystem::path socketPath;
  int lockFd = -1;
  std::unique_ptr<QLocalServer> server;

  // Does nothing without a server, so it can be called twice, and a copy that handed over never
  // unlinks the socket of the running one.
  void stopListening() {
    if (!server) return;
    server->close();
    server.reset();
    ::unlink(socketPath.c_str());
  }
  ~State() {
    // The socket goes while the lock is still held. The other way round, a new copy could take the
    // lock and start listening, and this one would then unlink its socket.
    stopListening();
    if (lockFd >= 0) ::close(lockFd);  // releases the lock
  }
};

// Without an absolute XDG_RUNTIME_DIR the folder goes into the temporary folder, with the
// effective user id in its name to keep users apart.
std::optional<std::filesystem::path> defaultRuntimeFolder(std::string* why) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return foundation::makePrivateFolder(runtime, "marlo-live", why);
  return foundation::makePrivateFolder(foundation::temporaryFolder(), "marlo-live-" + std::to_string(::geteuid()), why);
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from object has no state, and the accessors below don't check for that: only destroy it
// or assign to it.
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::role() const { return state_->role; }
bool SingleInstance::delivered() const { return state_->delivered; }
bool SingleInstance::answered() const { return state_->answered; }
const std::string& SingleInstance::reason() const { return state_->reason; }
std::filesystem::path SingleInstance::socketPath() const { return state_->socketPath; }

SingleInstance SingleInstance::claim(const std::string& name, std::optional<std::filesystem::path> folder,
                                     std::chrono::milliseconds wait) {
  auto state = std::make_unique<State>();
  std::string why;
  if (!folder) folder = defaultRuntimeFolder(&why);
  if (!folder) {
    state->reason = "no private runtime folder: " + why;
    return SingleInstance(std::move(state));
  }
  const std::filesystem::path lockPath = *folder / (name + ".lock");
  state->socketPath = *folder / (name + ".socket");
  if (state->socketPath.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
    state->reason = "the runtime folder's path is too long for a local socket";
    return SingleInstance(std::move(state));
  }
  // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
  // lock after this copy ends. O_NOFOLLOW makes a symbolic link at this path an error.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    state->reason = "cannot open " + lockPath.string() + ": " + std::strerror(errno);
    return SingleInstance(std::move(state));
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    state->role = Role::primary;
    state->lockFd = fd;
    return SingleInstance(std::move(state));
  }
  // Saved first, because close() may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (error != EWOULDBLOCK) {
    state->reason = "cannot lock " + lockPath.string() + ": " + std::strerror(error);
    return SingleInstance(std::move(state));
  }
  // Another copy holds the lock: hand over to it.
  state->role = Role::handedOver;
  // One deadline covers all attempts together, not each of them.
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const Attempt attempt = askRunningCopy(state->socketPath, deadline);
    if (attempt == Attempt::confirmed || attempt == Attempt::queued) {
      state->delivered = true;
      state->answered = attempt == Attempt::confirmed;
      if (attempt == Attempt::queued) state->reason = "the running copy has not answered yet; the request waits for it";
      break;
    }
    if (attempt == Attempt::failed || remainingMs(deadline) == 0) {
      state->reason = "the running copy did not answer";
      break;
    }
    // With a wait of 50 ms and attempts refused at once, the sleeps are about 20, 20 and 10 ms,
    // and one last attempt follows before giving up.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, remainingMs(deadline))));
  }
  return SingleInstance(std::move(state));
}

void SingleInstance::stopListening() { state_->stopListening(); }

bool SingleInstance::listen(std::function<void()> activate, std::string* why) {
  auto fail = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  if (state_->role != Role::primary) return fail("not the running copy");
  if (state_->server) return fail("already listening");
  const QString path = QString::fromStdString(state_->socketPath.string());
  // Only the lock's holder touches the socket, so whatever is there was left by a copy that ended.
  QLocalServer::removeServer(path);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) return fail("cannot listen on " + state_->socketPath.string() + ": " +
                                         server->errorString().toStdString());
  auto shared = std::make_shared<std::function<void()>>(std::move(activate));
  QLocalServer* raw = server.get();
  QObject::connect(raw, &QLocalServer::newConnection, raw, [raw, shared] {
    // One signal may stand for several waiting connections, so take them all.
    while (QLocalSocket* socket = raw->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, shared] {
        // Peeking leaves the bytes in place, so a request in pieces is seen from its start each
        // time: "act" waits for more, while "acx" falls through and is disconnected unanswered.
        const QByteArray request = socket->peek(kMaxRequestBytes);
        if (request.size() < static_cast<qsizetype>(sizeof(kActivate) - 1) && request.size() < kMaxRequestBytes &&
            QByteArray(kActivate).startsWith(request)) {
          return;  // the rest is still coming
        }
        socket->read(kMaxRequestBytes);
        if (request.startsWith(kActivate)) {
          // The answer is flushed before the action runs, so a slow action does not keep the other
          // copy waiting.
          socket->write(kOk, sizeof(kOk) - 1);
          socket->flush();
          if (*shared) (*shared)();
        }
        socket->disconnectFromServer();
      });
    }
  });
  state_->server = std::move(server);
  return true;
}

}  // namespace appkit
