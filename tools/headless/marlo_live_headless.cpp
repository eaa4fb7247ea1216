// marlo-live-headless: Live without the tray. On the simulated audio server it plays a sound file
// (or a demo clip it writes) as the system's audio; on the desktop's sound server
// (--backend pulse) the system's audio is whatever plays there. It records what the speaker
// heard, turns Live on, runs, turns it off and shuts the engine down. See runner/RunOptions.h
// for the options and runner/HeadlessRun.h for the run.
//
// Exit status: 0 when Live reached phase live and ended with a normal off; 1 for a usage error,
// an input that cannot be read or an output that cannot be written (found before Live starts);
// 2 otherwise, with the reason.
#include <cstdio>
#include <string>
#include <vector>

#include "HeadlessAudio.h"
#include "RunOptions.h"
#ifdef HEADLESS_HAS_ENGINE
#include "HeadlessRun.h"
#endif

namespace {

constexpr std::uint64_t kDemoSeed = 0x4d61726c6f4c6976;  // "MarloLiv"

int usageError(const std::string& message) {
  std::fprintf(stderr, "marlo-live-headless: %s\n%s", message.c_str(), headless::usageText().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = headless::parseRunOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* e = std::get_if<headless::UsageError>(&parsed)) return usageError(e->message);
  const auto& o = std::get<headless::RunOptions>(parsed);

  std::string error;
  std::string sourcePath = o.input;
  if (!o.demoPath.empty()) {
    // At the device rate, and longer than the whole run, so the looping source never repeats.
    if (!headless::writeAudio(o.demoPath, headless::makeDemoClip(o.rate, o.demoSeconds(), kDemoSeed), &error)) {
      std::fprintf(stderr, "marlo-live-headless: %s\n", error.c_str());
      return 1;
    }
    sourcePath = o.demoPath;
    if (o.demoOnly) return 0;
  } else if (o.backend == headless::BackendKind::sim) {
    headless::Audio input;
    if (!headless::readAudio(o.input, &input, &error)) {
      std::fprintf(stderr, "marlo-live-headless: %s\n", error.c_str());
      return 1;
    }
  }
#ifdef HEADLESS_HAS_ENGINE
  const auto outcome = headless::runHeadless(o, sourcePath);
  if (outcome.exitCode != 0) std::fprintf(stderr, "marlo-live-headless: %s\n", outcome.message.c_str());
  return outcome.exitCode;
#else
  std::fprintf(stderr, "marlo-live-headless: this build has no live engine and its route; nothing was run\n");
  return 2;
#endif
}
