// A stand-in for the app in the guard and routing tests: connects to the server named on the
// command line, captures everything through a muting tap, prints "ready <capture sink> <guard pid>"
// and waits: SIGUSR1 turns Live off as the app does (the tap released, then "off" printed),
// SIGTERM quits as the app does, anything else kills it.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "pulse_fixture.h"
#include "pulseaudio_backend/backend.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Taken by sigwait below: blocked before the backend starts its threads, which inherit the mask.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR1);
  sigaddset(&wanted, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  pulseaudio_backend::Config config;
  config.server = argv[1];
  std::string error;
  auto backend = pulseaudio_backend::Backend::create(config, &error);
  if (!backend) {
    std::fprintf(stderr, "tap helper: %s\n", error.c_str());
    return 1;
  }
  ca::installBackend(backend);
  static pulsetest::Capture capture(48000);
  static pulsetest::TapChain chain;
  if (const ca::OSStatus st = chain.build(true, pulsetest::captureProc, &capture)) {
    std::fprintf(stderr, "tap helper: capture failed with %d (%s)\n", static_cast<int>(st), backend->failureCause().c_str());
    return 1;
  }
  std::printf("ready %s %d\n", backend->captureSinkName(chain.tap).c_str(), static_cast<int>(backend->guardPid()));
  std::fflush(stdout);
  for (int sig = 0; sigwait(&wanted, &sig) == 0 && sig == SIGUSR1;) {
    chain.teardown();
    std::printf("off\n");
    std::fflush(stdout);
  }
  chain.teardown();
  ca::installBackend(nullptr);
  backend.reset();
  return 0;
}
