#include "StopSignal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace headless {
namespace {

StopRequest* gStop = nullptr;

void onSignal(int signal) {
  const int savedErrno = errno;
  if (gStop->requested()) _exit(128 + signal);  // a second one: at once
  gStop->request(signal);
  errno = savedErrno;
}

}  // namespace

void StopRequest::request(int signal) {
  int expected = kNone;
  signal_.compare_exchange_strong(expected, signal, std::memory_order_acq_rel);
}

void installStopSignals(StopRequest& stop) {
  gStop = &stop;
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  // Each handler blocks the others while it runs: two signals at once count as first and second.
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
}

}  // namespace headless
