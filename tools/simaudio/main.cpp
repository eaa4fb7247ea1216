// simaudio-play: plays an audio file as the system's audio through the simulated audio server.
//
//   simaudio-play (--input FILE | --tone HZ) [--seconds N] [--speaker OUT.wav] [--capture CAP.wav]
//                 [--mute FROM:TO] [--rate HZ] [--buffer FRAMES] [--latency FRAMES] [--safety FRAMES]
//                 [--loop] [--gain G] [--realtime]
//
// --mute holds a muting process tap (excluding this process) from FROM to TO seconds and captures
// it through a private aggregate device: the speaker is silent exactly while it is held.
// --latency and --safety set the speaker's 'ltnc' and 'saft': the speaker file hears each frame
// `latency` frames after its output time, so it starts with that many frames of silence.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "play_session.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: simaudio-play (--input FILE | --tone HZ) [--seconds N] [--speaker OUT.wav] [--capture CAP.wav]\n"
               "                     [--mute FROM:TO] [--rate HZ] [--buffer FRAMES] [--latency FRAMES] [--safety FRAMES]\n"
               "                     [--loop] [--gain G] [--realtime]\n");
}

bool number(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  simaudio::tool::PlayOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    double v = 0;
    if (a == "--input" && hasValue) {
      o.input = argv[++i];
    } else if (a == "--tone" && hasValue && number(argv[i + 1], &v) && v > 0) {
      o.toneHz = v;
      ++i;
    } else if (a == "--seconds" && hasValue && number(argv[i + 1], &v)) {
      o.seconds = v;
      ++i;
    } else if (a == "--speaker" && hasValue) {
      o.speakerPath = argv[++i];
    } else if (a == "--capture" && hasValue) {
      o.capturePath = argv[++i];
    } else if (a == "--mute" && hasValue) {
      const std::string range = argv[++i];
      const auto colon = range.find(':');
      double from = 0, to = 0;
      if (colon == std::string::npos || !number(range.substr(0, colon).c_str(), &from) ||
          !number(range.substr(colon + 1).c_str(), &to) || to < from) {
        usage();
        return 2;
      }
      o.muteFrom = from;
      o.muteTo = to;
    } else if (a == "--rate" && hasValue && number(argv[i + 1], &v)) {
      o.deviceRate = v;
      ++i;
    } else if (a == "--buffer" && hasValue && number(argv[i + 1], &v) && v >= 1 && v <= 8192) {
      o.bufferFrames = static_cast<std::uint32_t>(v);
      ++i;
    } else if ((a == "--latency" || a == "--safety") && hasValue && number(argv[i + 1], &v) && v >= 0 && v <= 1'000'000 &&
               v == static_cast<double>(static_cast<std::uint32_t>(v))) {
      (a == "--latency" ? o.latencyFrames : o.safetyOffsetFrames) = static_cast<std::uint32_t>(v);
      ++i;
    } else if (a == "--gain" && hasValue && number(argv[i + 1], &v)) {
      o.gain = static_cast<float>(v);
      ++i;
    } else if (a == "--loop") {
      o.loop = true;
    } else if (a == "--realtime") {
      o.realtime = true;
    } else {
      usage();
      return 2;
    }
  }
  if (o.input.empty() && o.toneHz <= 0) {
    usage();
    return 2;
  }
  simaudio::tool::PlayReport r;
  std::string error;
  if (!simaudio::tool::runPlay(o, &r, &error)) {
    std::fprintf(stderr, "simaudio-play: %s\n", error.c_str());
    return 1;
  }
  std::printf("speaker: %llu frames at %.0f Hz\n", static_cast<unsigned long long>(r.speakerFrames), r.deviceRate);
  if (r.firstSoundFrame) std::printf("first sound: speaker frame %llu\n", static_cast<unsigned long long>(*r.firstSoundFrame));
  if (o.muteFrom) {
    std::printf("muted: speaker frames [%llu, %llu) while the tap was held\n", static_cast<unsigned long long>(r.mutedFrom),
                static_cast<unsigned long long>(r.mutedTo));
    std::printf("capture: %llu frames at %.0f Hz from speaker frame %llu (%llu underruns)\n",
                static_cast<unsigned long long>(r.captureFrames), r.captureRate,
                static_cast<unsigned long long>(r.captureFirstFrame), static_cast<unsigned long long>(r.captureUnderruns));
  }
  return 0;
}
