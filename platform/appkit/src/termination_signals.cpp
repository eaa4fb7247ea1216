#include "appkit/termination_signals.h"

#include <QObject>
#include <QSocketNotifier>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "appkit/live_application.h"

namespace appkit {

namespace {

// Shared with the handler, so lock-free atomics only (async-signal-safe). The handler counts
// itself in gInFlight before it reads the descriptor; the destructor swaps the descriptor out
// and then waits for gInFlight to reach zero. Both use sequentially consistent operations: a
// handler that the destructor does not see in flight reads the new descriptor.
std::atomic<int> gWriteFd{-1};
std::atomic<int> gInFlight{0};
std::atomic<unsigned> gDelivered{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

void onTerminationSignal(int) {
  const int savedErrno = errno;
  gInFlight.fetch_add(1);
  gDelivered.fetch_add(1);
  const int fd = gWriteFd.load();
  if (fd >= 0) {
    const char byte = 1;
    // Non-blocking: a full pipe already holds a wake-up, so the byte may be dropped.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  gInFlight.fetch_sub(1);
  errno = savedErrno;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  deliveredAtStart_ = gDelivered.load();
  previousFd_ = gWriteFd.exchange(fds_[1]);

  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  for (const int s : kSignals) sigaddset(&action.sa_mask, s);  // one handler at a time per thread
  action.sa_flags = SA_RESTART;
  std::size_t done = 0;
  for (; done < kSignals.size(); ++done) {
    struct sigaction& previous = previous_[done];
    if (sigaction(kSignals[done], nullptr, &previous) != 0) break;
    if (previous.sa_handler == SIG_IGN) continue;
    if (sigaction(kSignals[done], &action, nullptr) != 0) break;
  }
  if (done == kSignals.size()) {
    installed_ = true;
    return;
  }
  // Half installed: put back what was changed, as the destructor would.
  while (done-- > 0) sigaction(kSignals[done], &previous_[done], nullptr);
  gWriteFd.store(previousFd_);
  while (gInFlight.load() != 0) sched_yield();
  ::close(fds_[0]);
  ::close(fds_[1]);
  fds_[0] = fds_[1] = -1;
}

TerminationSignals::~TerminationSignals() {
  if (!installed_) return;
  const bool delivered = gDelivered.load() != deliveredAtStart_;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (std::size_t i = kSignals.size(); i-- > 0;) sigaction(kSignals[i], delivered ? &ignore : &previous_[i], nullptr);
  gWriteFd.store(previousFd_);
  // A handler already running on another thread may still hold our descriptor: let it finish
  // before the descriptor is closed (and its number reused).
  while (gInFlight.load() != 0) sched_yield();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

std::size_t TerminationSignals::takePending() {
  if (fds_[0] < 0) return 0;
  std::size_t count = 0;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
    if (n > 0) {
      count += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return count;  // EAGAIN: drained
    }
  }
}

TerminationSignalNotifier::TerminationSignalNotifier(TerminationSignals& source, LiveApplication& app) {
  if (!source.isInstalled()) return;
  notifier_ = std::make_unique<QSocketNotifier>(source.readFd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [&source, &app] {
    if (source.takePending() > 0) app.terminate();
  });
}

TerminationSignalNotifier::~TerminationSignalNotifier() = default;

}  // namespace appkit
