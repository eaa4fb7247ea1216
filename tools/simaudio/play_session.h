// Plays an audio file as "the system's audio" through the simulated audio server for a while,
// optionally holding a muting process tap over part of that time, and writes what the speaker
// heard and what the tap captured to WAV files.
//
// With the manual clock (the default) the run is as fast as the machine allows and exact to the
// frame; with `realtime` it takes as long as it plays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace simaudio::tool {

struct PlayOptions {
  std::string input;            // an audio file libsndfile reads; or, when empty:
  double toneHz = 0;            // a generated 44.1 kHz stereo tone of this frequency
  double seconds = 5;
  std::string speakerPath;      // 32-bit float WAV of the speaker; empty: not written
  std::string capturePath;      // 32-bit float WAV of what the tap captured; empty: not written
  // Seconds from the start during which a muted tap (excluding this process) is held and
  // captured through a private aggregate device; none: no tap.
  std::optional<double> muteFrom;
  std::optional<double> muteTo;
  double deviceRate = 48000;
  std::uint32_t bufferFrames = 512;
  std::uint32_t latencyFrames = 0;       // the speaker's 'ltnc': heard this many frames after output
  std::uint32_t safetyOffsetFrames = 0;  // its 'saft'

  std::uint32_t captureBufferFrames = 512;
  bool loop = false;
  float gain = 1.0f;
  bool realtime = false;
};

struct PlayReport {
  double deviceRate = 0;
  std::uint64_t speakerFrames = 0;
  std::optional<std::uint64_t> firstSoundFrame;  // the first speaker frame that is not silent
  // Speaker file frames [mutedFrom, mutedTo) were heard from what was output while the tap was
  // held (device frames shifted by the latency).
  std::uint64_t mutedFrom = 0;
  std::uint64_t mutedTo = 0;
  std::uint64_t captureFrames = 0;
  double captureRate = 0;
  // The speaker file frame in which the first captured frame was heard.
  std::uint64_t captureFirstFrame = 0;
  std::uint64_t captureUnderruns = 0;
};

// False with *error set when the input cannot be read, an output cannot be written, or a HAL
// call fails.
bool runPlay(const PlayOptions& options, PlayReport* report, std::string* error);

}  // namespace simaudio::tool
