// SIGTERM, SIGINT and SIGHUP as ordinary main-thread events: the handler only writes one byte to
// a self-pipe (async-signal-safe), and a QSocketNotifier on the pipe's read end asks the
// application to terminate, which takes the graceful path with its delegate.
//
// SIGQUIT is left alone on purpose: it stays the way to end (and dump) a process whose
// graceful quit hangs.
//
// Create TerminationSignals first in main(), before any thread starts and before the object
// graph is built: a signal that arrives during start-up then waits in the pipe and is handled
// once the loop runs, instead of killing a half-built process. The notifier comes once the
// QCoreApplication and the LiveApplication exist, and goes before them.
//
// A signal whose disposition was "ignore" when the handlers went in (nohup, a background job's
// SIGINT) stays ignored: whoever started the process asked for that.
//
// Destruction. The handlers are taken down (waiting for one in flight on another thread), then
// the pipe is closed. If a termination signal arrived while they were installed, the process is
// already ending: the three signals are then left ignored, so a repeated kill cannot cut the
// teardown short. Otherwise the previous dispositions come back. Instances nest: destroy them
// in the reverse order of creation.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <memory>

class QSocketNotifier;

namespace appkit {

class LiveApplication;

class TerminationSignals {
 public:
  static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // False when the pipe or a handler could not be set up; the signals then keep their previous
  // dispositions (and end the process the usual way).
  bool isInstalled() const { return installed_; }
  int readFd() const { return fds_[0]; }
  // Reads every byte waiting and returns how many signals they stand for (a full pipe drops
  // bytes, so this is a lower bound beyond 64 KiB of signals). Never blocks.
  std::size_t takePending();

 private:
  int fds_[2] = {-1, -1};
  bool installed_ = false;
  unsigned deliveredAtStart_ = 0;
  int previousFd_ = -1;
  std::array<struct sigaction, kSignals.size()> previous_{};
};

// Calls app.terminate() on the main thread when termination signals arrived: once per wake-up,
// however many signals it carries. Needs a QCoreApplication; both arguments outlive it.
class TerminationSignalNotifier {
 public:
  TerminationSignalNotifier(TerminationSignals& source, LiveApplication& app);
  ~TerminationSignalNotifier();
  TerminationSignalNotifier(const TerminationSignalNotifier&) = delete;
  TerminationSignalNotifier& operator=(const TerminationSignalNotifier&) = delete;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace appkit
