// Stereo audio in memory for the headless runner and its verifier: float WAV files in and out
// (libsndfile), rate conversion (libsoxr), and the demo clip the runner plays.
//
// Every function here is pure or touches only the named file; none throws (failures come back
// as false with *error set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace headless {

struct Audio {
  double rate = 0;
  std::vector<float> samples;  // interleaved stereo

  std::size_t frames() const { return samples.size() / 2; }
};

// Any file libsndfile reads, with one or two channels (mono is copied to both); more channels or
// an empty file are refused.
bool readAudio(const std::string& path, Audio* out, std::string* error);
// A 32-bit float stereo WAV.
bool writeAudio(const std::string& path, const Audio& audio, std::string* error);

// A 32-bit float stereo WAV written as it is made: the header is brought up to date after each
// append, so the file is a valid WAV of everything appended so far whenever the process ends.
// One thread at a time.
class AudioFileWriter {
 public:
  // Null with *error when the file cannot be made.
  static std::unique_ptr<AudioFileWriter> open(const std::string& path, double rate, std::string* error);
  ~AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  // `frames` interleaved stereo frames; false when the file did not take them all.
  bool append(const float* samples, std::size_t frames);
  // Closes the file; false when that failed. Later calls do nothing.
  bool close();

 private:
  explicit AudioFileWriter(SNDFILE* file) : file_(file) {}
  SNDFILE* file_;
};
// The whole of `in` at `rate`, converted in one go with libsoxr's high quality.
bool resampleAudio(const Audio& in, double rate, Audio* out, std::string* error);

// A seeded clip that never repeats within it, so a cross-correlation against it has one peak:
// band-limited noise (independent per channel, 50 Hz to 14.5 kHz) plus a logarithmic chirp
// from 100 Hz to 12 kHz over the whole clip, peaking below 0.5. The same seed, rate and length
// give the same samples.
Audio makeDemoClip(double rate, double seconds, std::uint64_t seed);

}  // namespace headless
