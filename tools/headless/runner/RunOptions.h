// marlo-live-headless's command line.
//
//   marlo-live-headless [--backend sim] (--input FILE | --demo OUT.wav) --speaker OUT.wav
//       --snapshots OUT.jsonl [--before S] [--seconds N] [--after S] [--model karaoke|medium]
//       [--gain STEM=G]... [--master G] [--chunk automatic|chunkNX] [--session core|fake]
//       [--rate HZ] [--buffer FRAMES] [--latency FRAMES] [--safety FRAMES]
//       [--aggregate-buffer FRAMES] [--clock realtime|virtual] [--diagnostics]
//   marlo-live-headless --backend pulse --snapshots OUT.jsonl [--speaker OUT.wav] [--before S]
//       [--seconds N] [--after S] [--model ...] [--gain STEM=G]... [--master G] [--chunk ...]
//       [--session core|fake] [--diagnostics]
//   marlo-live-headless --demo OUT.wav --demo-only [--rate HZ] [--before S] [--seconds N] [--after S]
//   marlo-live-headless --help | -h
//
// The simulated server (the default) plays the input or the demo clip as the system's audio on a
// device the options describe. On the desktop's sound server (pulse) the system's audio is
// whatever plays there, on the server's default sink; the speaker recording, when asked for, is
// that sink's monitor. --demo-only writes the demo clip for the given lengths and stops, so
// another player can play it.
//
// Pure: parsing touches no file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Models/LiveChunkMode.h"
#include "Models/LiveStem.h"

namespace headless {

enum class SessionKind { core, fake };
enum class ClockKind { realtime, virtualTime };
enum class BackendKind { sim, pulse };

struct RunOptions {
  std::string input;      // a sound file to play; or, when empty:
  std::string demoPath;   // where to write the demo clip, which is then played
  std::string speakerPath;
  std::string snapshotsPath;
  double beforeSeconds = 1;   // system audio alone, before Live is turned on
  double seconds = 6;         // from turning Live on to turning it off
  double afterSeconds = 1;    // system audio alone again, after the off snapshot
  std::string model = "medium";
  marlo::LiveStemGains gains;  // only the stems given
  float master = 1;
  marlo::LiveChunkSelection chunk;  // automatic unless given
  SessionKind session = SessionKind::core;
  ClockKind clock = ClockKind::realtime;
  double rate = 48000;
  std::uint32_t bufferFrames = 512;
  std::uint32_t latencyFrames = 480;
  std::uint32_t safetyFrames = 64;
  std::uint32_t aggregateBufferFrames = 512;
  bool diagnostics = false;
  BackendKind backend = BackendKind::sim;
  bool demoOnly = false;

  // The demo clip's length: the whole run plus five seconds for the start, the off and the
  // shutdown, so the looping source never repeats within a run; for a run on the simulated
  // server at most kLongestDemoSeconds, after which the looping source repeats (the verifier
  // lines up within seconds, and the run's memory stays the same however long it is). A clip
  // written with --demo-only, for another player that plays it once, is always whole.
  static constexpr double kLongestDemoSeconds = 20;
  double demoSeconds() const {
    const double whole = beforeSeconds + seconds + afterSeconds + 5;
    return demoOnly ? whole : std::min(whole, kLongestDemoSeconds);
  }
};

struct UsageError {
  std::string message;  // one line, without "usage:"
};

// --help or -h, anywhere on the line: print helpText() and stop.
struct HelpRequest {};

std::variant<RunOptions, UsageError, HelpRequest> parseRunOptions(const std::vector<std::string>& arguments);
// The synopsis, for a usage error.
std::string usageText();
// The synopsis, what the runner does, every option with its default, and the exit statuses.
std::string helpText();

const char* sessionName(SessionKind kind);
const char* clockName(ClockKind kind);
const char* backendName(BackendKind kind);

}  // namespace headless
