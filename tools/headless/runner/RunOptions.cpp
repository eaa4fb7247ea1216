/*
 * Turns the runner's arguments into a RunOptions, or into one error line or a help request.
 * parseRunOptions works in two passes: a loop checks each value on its own and stores it over the
 * struct's defaults, then the rules that tie options together run once the whole line is known, so
 * the order of the options makes no difference to them. The small readers at the top refuse bad
 * numbers by returning nullopt, and the loop turns that into a message. The help text takes most
 * of its defaults from a fresh RunOptions, and the name functions give back the words the parser
 * accepts.
 */
#include "RunOptions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

namespace headless {
namespace {

// Reads the whole text as one finite number, or gives nullopt. It leans on strtod, so forms such
// as 1e3 are taken too.
std::optional<double> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod reports a range error only through errno and leaves it alone on success, so an old
  // value has to be cleared first.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The end pointer must have reached the end of the text, which refuses trailing characters: 12ms
  // stops after 12. The isfinite test is needed because strtod also reads the words inf and nan
  // without an error.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A whole number within lo and hi, both included. It goes through number(), so 512 and 512.0 both
// give 512, while 512.5 differs from its floor and is refused.
std::optional<std::uint32_t> frames(const std::string& text, std::uint32_t lo, std::uint32_t hi) {
  const auto v = number(text);
  if (!v || *v != std::floor(*v) || *v < lo || *v > hi) return std::nullopt;
  // The range check has to come before this cast: converting a negative or too large double to an
  // unsigned integer is undefined.
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

// These three return the same words that parseRunOptions accepts as values, so the defaults shown
// in the help can be typed back. Each tests one enumerator and gives the other word for anything
// else, so a third kind would need a change here.
const char* sessionName(SessionKind kind) { return kind == SessionKind::core ? "core" : "fake"; }
const char* clockName(ClockKind kind) { return kind == ClockKind::realtime ? "realtime" : "virtual"; }
const char* backendName(BackendKind kind) { return kind == BackendKind::sim ? "sim" : "pulse"; }

// Also the opening of helpText(). The option names are spelled out here, in helpText() and again
// in the parser, so a new option has to be added in each place.
std::string usageText() {
  return "usage: marlo-live-headless [--backend sim] (--input FILE | --demo OUT.wav) --speaker OUT.wav\n"
         "           --snapshots OUT.jsonl [--before S] [--seconds N] [--after S] [--model karaoke|medium]\n"
         "           [--gain STEM=G]... [--master G] [--chunk automatic|chunkNX] [--session core|fake]\n"
         "           [--rate HZ] [--buffer FRAMES] [--latency FRAMES] [--safety FRAMES]\n"
         "           [--aggregate-buffer FRAMES] [--clock realtime|virtual] [--diagnostics]\n"
         "       marlo-live-headless --backend pulse --snapshots OUT.jsonl [--speaker OUT.wav] [--before S]\n"
         "           [--seconds N] [--after S] [--model karaoke|medium] [--gain STEM=G]... [--master G]\n"
         "           [--chunk automatic|chunkNX] [--session core|fake] [--diagnostics]\n"
         "       marlo-live-headless --demo OUT.wav --demo-only [--rate HZ] [--before S] [--seconds N] [--after S]\n"
         "       marlo-live-headless --help | -h\n";
}

std::string helpText() {
  // A default-constructed RunOptions supplies the bracketed values, so changing a default in the
  // struct changes the help with it. The ones written out by hand, such as those for gains, chunk
  // and the switches, must be kept in step separately.
  const RunOptions d;
  // Hides the parsing function of the same name within this function and goes the other way, from
  // number to text. The %g form drops needless zeros, so 48000.0 prints as 48000 and 1.0 as 1; it
  // keeps six significant digits.
  const auto number = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return std::string(text);
  };
  return usageText() +
         "\nLive without the tray: plays the input (or a demo clip it writes) as the system's audio on the\n"
         "simulated server, or runs on whatever plays on the desktop's sound server (--backend pulse);\n"
         "records what the speaker heard, turns Live on for --seconds, then off. Ctrl+C (or SIGTERM,\n"
         "SIGHUP) ends Live early the same way and still writes the recording and the snapshots;\n"
         "a second Ctrl+C while stopping exits at once.\n"
         "\noptions (default in brackets):\n"
         "  --backend sim|pulse          the simulated server or the desktop's sound server [" +
         backendName(d.backend) + "]\n"
         "  --input FILE                 a sound file to play, looping (simulated server) [none]\n"
         "  --demo OUT.wav               write the demo clip there and play it, looping after 20 s\n"
         "                               (simulated server; whole with --demo-only) [none]\n"
         "  --demo-only                  only write the demo clip [off]\n"
         "  --speaker OUT.wav            the speaker recording (required on the simulated server) [none]\n"
         "  --snapshots OUT.jsonl        the snapshots file (required) [none]\n"
         "  --before S                   system audio alone before Live, 0 to 3600 s [" + number(d.beforeSeconds) + "]\n"
         "  --seconds N                  Live on, above 0, at most 3600 s [" + number(d.seconds) + "]\n"
         "  --after S                    system audio alone after Live, 0 to 3600 s [" + number(d.afterSeconds) + "]\n"
         "  --model karaoke|medium       the separation model [" + d.model + "]\n"
         "  --gain STEM=G                a stem's gain, 0 to 16; repeatable [1 for every stem]\n"
         "  --master G                   the master gain, 0 to 16 [" + number(d.master) + "]\n"
         "  --chunk automatic|chunkNX    the chunk mode (chunk64X ... chunk2X, chunkNormal) [automatic]\n"
         "  --session core|fake          the real-time core or the fake session [" + sessionName(d.session) + "]\n"
         "  --clock realtime|virtual     virtual time needs --session fake and the simulated server [" +
         clockName(d.clock) + "]\n"
         "  --rate HZ                    the simulated device's rate [" + number(d.rate) + "]\n"
         "  --buffer FRAMES              its IO buffer [" + std::to_string(d.bufferFrames) + "]\n"
         "  --latency FRAMES             its latency [" + std::to_string(d.latencyFrames) + "]\n"
         "  --safety FRAMES              its safety offset [" + std::to_string(d.safetyFrames) + "]\n"
         "  --aggregate-buffer FRAMES    the capture aggregates' buffer [" + std::to_string(d.aggregateBufferFrames) +
         "]\n"
         "  --diagnostics                write the diagnostics file [off]\n"
         "  -h, --help                   this text\n"
         "\nAt the end it says how long Live was live out of --seconds, how many recoveries it made (times\n"
         "it left live before the stop) and, on the sound server, how many times its output ran dry.\n"
         "\nexit status: 0 Live was live for at least half of --seconds and ended with a normal off (an off\n"
         "that came late is said, with how late); 1 a usage error or a file that cannot be read or written\n"
         "(found before Live); 2 another failure, also Live live for less than half of --seconds (it kept\n"
         "recovering, fell back to \"Ready for audio\" or took that long to start); 128 + the signal's number\n"
         "when a signal ended the run (130 for Ctrl+C).\n";
}

// Stops at the first problem in reading order. An option given twice keeps its last value, and
// nothing is printed or opened here: the caller acts on whichever alternative comes back.
std::variant<RunOptions, UsageError, HelpRequest> parseRunOptions(const std::vector<std::string>& arguments) {
  RunOptions o;
  // Builds the error for a refused value, for example: --rate 5: expected a whole rate from 8000
  // to 384000 Hz.
  const auto bad = [](const std::string& option, const std::string& value, const char* expected) {
    return UsageError{option + " " + value + ": expected " + expected};
  };
  // The option names as typed. The struct alone can't tell a default from the same value given
  // explicitly, and the checks after the loop need that difference.
  std::set<std::string> given;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--help" || a == "-h") return HelpRequest{};
    given.insert(a);
    if (a == "--diagnostics" || a == "--demo-only") {
      (a == "--diagnostics" ? o.diagnostics : o.demoOnly) = true;
      continue;
    }
    // Only the keys matter; the zeros are never read. The table separates an unknown option from a
    // known one that lacks its value. A name added here also needs a branch below, or its value
    // would be consumed without effect.
    static const std::map<std::string, int> valued = {
        {"--input", 0},   {"--demo", 0},    {"--speaker", 0}, {"--snapshots", 0}, {"--before", 0},
        {"--seconds", 0}, {"--after", 0},   {"--model", 0},   {"--gain", 0},      {"--master", 0},
        {"--chunk", 0},   {"--session", 0}, {"--rate", 0},    {"--buffer", 0},    {"--latency", 0},
        {"--safety", 0},  {"--aggregate-buffer", 0},          {"--clock", 0},     {"--backend", 0}};
    if (!valued.contains(a)) return UsageError{"unknown option '" + a + "'"};
    if (i + 1 >= arguments.size()) return UsageError{a + " needs a value"};
    // Steps past the value, so the loop does not read it as an option. It is taken whatever it
    // looks like: in --before -1 the -1 gets as far as the range check and is refused there.
    const std::string& v = arguments[++i];
    if (a == "--backend") {
      if (v != "sim" && v != "pulse") return bad(a, v, "sim or pulse");
      o.backend = v == "sim" ? BackendKind::sim : BackendKind::pulse;
    } else if (a == "--input") {
      o.input = v;
    } else if (a == "--demo") {
      o.demoPath = v;
    } else if (a == "--speaker") {
      o.speakerPath = v;
    } else if (a == "--snapshots") {
      o.snapshotsPath = v;
    } else if (a == "--before" || a == "--after" || a == "--seconds") {
      const auto s = number(v);
      // Zero is fine for the stretches before and after Live, but --seconds must be above it.
      if (!s || *s < 0 || *s > 3600 || (a == "--seconds" && *s <= 0))
        return bad(a, v, a == "--seconds" ? "seconds above 0, at most 3600" : "seconds from 0 to 3600");
      (a == "--before" ? o.beforeSeconds : a == "--after" ? o.afterSeconds : o.seconds) = *s;
    } else if (a == "--model") {
      if (v != "karaoke" && v != "medium") return bad(a, v, "karaoke or medium");
      o.model = v;
    } else if (a == "--gain") {
      // Splits at the first equals sign: vocals=0.5 gives the stem vocals and the gain 0.5.
      // Without a sign both parts become nullopt, and an empty gain fails in number(), so a single
      // check below covers every bad form.
      const auto eq = v.find('=');
      const auto stem = eq == std::string::npos ? std::nullopt : marlo::fromRawValue<marlo::LiveStem>(v.substr(0, eq));
      const auto g = eq == std::string::npos ? std::nullopt : number(v.substr(eq + 1));
      if (!stem || !g || *g < 0 || *g > 16)
        return bad(a, v, "STEM=G with STEM vocals, drums, bass, instrumental or other and G from 0 to 16");
      // Whether the model has this stem can't be decided yet, since --model may still follow; that
      // is checked after the loop.
      o.gains[*stem] = static_cast<float>(*g);
    } else if (a == "--master") {
      const auto g = number(v);
      if (!g || *g < 0 || *g > 16) return bad(a, v, "a gain from 0 to 16");
      o.master = static_cast<float>(*g);
    } else if (a == "--chunk") {
      if (v == "automatic") {
        o.chunk = marlo::LiveChunkSelection::automatic();
      } else if (const auto mode = marlo::fromRawValue<marlo::LiveChunkMode>(v)) {
        o.chunk = marlo::LiveChunkSelection::manual(*mode);
      } else {
        return bad(a, v, "automatic or a chunk mode (chunk64X ... chunk2X, chunkNormal)");
      }
    } else if (a == "--session") {
      if (v != "core" && v != "fake") return bad(a, v, "core or fake");
      o.session = v == "core" ? SessionKind::core : SessionKind::fake;
    } else if (a == "--clock") {
      if (v != "realtime" && v != "virtual") return bad(a, v, "realtime or virtual");
      o.clock = v == "realtime" ? ClockKind::realtime : ClockKind::virtualTime;
    } else if (a == "--rate") {
      const auto r = frames(v, 8000, 384000);
      if (!r) return bad(a, v, "a whole rate from 8000 to 384000 Hz");
      o.rate = *r;
    } else if (a == "--buffer" || a == "--aggregate-buffer") {
      // A buffer needs at least one frame, whereas the latency and safety offset below may be
      // zero.
      const auto n = frames(v, 1, 8192);
      if (!n) return bad(a, v, "frames from 1 to 8192");
      (a == "--buffer" ? o.bufferFrames : o.aggregateBufferFrames) = *n;
    } else if (a == "--latency" || a == "--safety") {
      const auto n = frames(v, 0, 1'000'000);
      if (!n) return bad(a, v, "frames from 0 to 1000000");
      (a == "--latency" ? o.latencyFrames : o.safetyFrames) = *n;
    }
  }
  // Returns before the checks for a Live run, so neither a speaker recording nor a snapshots file
  // is demanded.
  if (o.demoOnly) {
    if (o.demoPath.empty()) return UsageError{"--demo-only needs --demo OUT.wav"};
    // Looks at what was typed, not at the stored values: --backend sim is refused here although it
    // equals the default.
    for (const char* other : {"--input", "--speaker", "--snapshots", "--backend"})
      if (given.contains(other)) return UsageError{std::string(other) + " does not go with --demo-only"};
    return o;
  }
  if (o.backend == BackendKind::pulse) {
    // The sound server's default sink is the device, and what plays there the system's audio.
    for (const char* simOnly : {"--input", "--demo", "--rate", "--buffer", "--latency", "--safety", "--aggregate-buffer"})
      if (given.contains(simOnly))
        return UsageError{std::string(simOnly) +
                          " is for the simulated server: with --backend pulse the system's audio is whatever plays "
                          "on the sound server (write a clip with --demo OUT.wav --demo-only and play it there)"};
  } else {
    // The two tests are equal when both paths are missing or both are present, so one comparison
    // refuses either case.
    if (o.input.empty() == o.demoPath.empty()) return UsageError{"give exactly one of --input and --demo"};
    if (o.speakerPath.empty()) return UsageError{"--speaker is required"};
  }
  if (o.snapshotsPath.empty()) return UsageError{"--snapshots is required"};
  // Tested before the session, so virtual time on the sound server gets this message whichever
  // session was chosen.
  if (o.clock == ClockKind::virtualTime && o.backend == BackendKind::pulse)
    return UsageError{"--clock virtual runs only on the simulated server"};
  if (o.clock == ClockKind::virtualTime && o.session != SessionKind::fake)
    return UsageError{"--clock virtual runs only with --session fake (the core session's inference runs in real time)"};
  // Runs last because it needs the final model. One gain for a stem outside that model refuses the
  // whole line, rather than being ignored.
  for (const auto& [stem, gain] : o.gains) {
    // The loop let only karaoke and medium through, so anything other than karaoke means medium
    // here, which has the four stems.
    const auto allowed = marlo::stems(o.model == "karaoke" ? marlo::LiveSeparationType::karaoke
                                                           : marlo::LiveSeparationType::fourStems);
    if (std::find(allowed.begin(), allowed.end(), stem) == allowed.end())
      return UsageError{"--gain " + std::string(marlo::rawValue(stem)) + " is not a stem of the " + o.model + " model"};
  }
  return o;
}

}  // namespace headless
