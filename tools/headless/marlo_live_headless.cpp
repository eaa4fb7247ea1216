// marlo-live-headless: Live without the tray. On the simulated audio server it plays a sound file
// (or a demo clip it writes) as the system's audio; on the desktop's sound server
// (--backend pulse) the system's audio is whatever plays there. It records what the speaker
// heard, turns Live on, runs, turns it off and shuts the engine down. See runner/RunOptions.h
// for the options and runner/HeadlessRun.h for the run.
//
// Exit status: 0 when Live was live for at least half of --seconds and ended with a normal off,
// also one that came late (which is said on stderr, with how late), and for --help; 1 for a usage error, an input that
// cannot be read or an output that cannot be written (found before Live starts); 128 + the signal's number when Ctrl+C, SIGTERM or SIGHUP ended the run early,
// which turns Live off and writes the recording and the snapshots first (a second one while it
// stops exits at once, and the sound server's guard restores the audio); 2 otherwise, with the
// reason.
#include <cstdio>
#include <string>
#include <vector>

#include "HeadlessAudio.h"
#include "OutputPaths.h"
#include "RunOptions.h"
#include "StopSignal.h"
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
  static headless::StopRequest stop;
  headless::installStopSignals(stop);
  const auto parsed = headless::parseRunOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (std::holds_alternative<headless::HelpRequest>(parsed)) {
    std::fputs(headless::helpText().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (const auto* e = std::get_if<headless::UsageError>(&parsed)) return usageError(e->message);
  const auto& o = std::get<headless::RunOptions>(parsed);

  // Every file the run writes, before any of them is written (the demo clip included).
  if (const auto why = headless::unwritableOutput(o)) {
    std::fprintf(stderr, "marlo-live-headless: %s\n", why->c_str());
    return 1;
  }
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
    if (stop.requested()) return 128 + stop.signal();
  } else if (o.backend == headless::BackendKind::sim) {
    headless::Audio input;
    if (!headless::readAudio(o.input, &input, &error)) {
      std::fprintf(stderr, "marlo-live-headless: %s\n", error.c_str());
      return 1;
    }
  }
#ifdef HEADLESS_HAS_ENGINE
  const auto outcome = headless::runHeadless(o, sourcePath, &stop);
  if (!outcome.summary.empty()) std::fprintf(stderr, "marlo-live-headless: %s\n", outcome.summary.c_str());
  if (!outcome.message.empty()) std::fprintf(stderr, "marlo-live-headless: %s\n", outcome.message.c_str());
  return outcome.exitCode;
#else
  std::fprintf(stderr, "marlo-live-headless: this build has no live engine and its route; nothing was run\n");
  return 2;
#endif
}
