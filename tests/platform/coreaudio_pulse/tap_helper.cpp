// A stand-in for the app in the guard test: connects to the server named on the command line,
// captures everything through a muting tap, prints "ready <capture sink> <guard pid>" and waits to
// be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "pulse_fixture.h"
#include "pulseaudio_backend/backend.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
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
    std::fprintf(stderr, "tap helper: capture failed with %d\n", static_cast<int>(st));
    return 1;
  }
  std::printf("ready %s %d\n", backend->captureSinkName(chain.tap).c_str(), static_cast<int>(backend->guardPid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
