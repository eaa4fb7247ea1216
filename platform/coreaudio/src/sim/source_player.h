// One simulated source process: a decoded file (or given frames) played at the rate of whatever
// device pulls it, with gain, looping and inserted silences. Driven by one IO thread at a time
// (the default output device's, under the server's state lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audiodsp/stream_resampler.h"
#include "simaudio/server.h"

namespace simaudio::detail {

class SourcePlayer {
 public:
  // Null with *error set when the file cannot be read or the frames make no sense.
  static std::unique_ptr<SourcePlayer> create(const SourceSpec& setup, std::string* error);

  // Overwrites `out` with n stereo frames at `deviceRate`. A change of rate starts a new
  // resampler where the file position stands (a small discontinuity, as on real hardware).
  void render(double deviceRate, float* out, std::uint32_t n);

 private:
  SourcePlayer() = default;
  void produce(float* out, std::size_t k);
  void readFile(float* out, std::size_t k);
  void configure(double deviceRate);

  std::vector<float> frames_;  // stereo at rate_
  double rate_ = 0;
  float gain_ = 1;
  bool loop_ = false;
  std::vector<Silence> silences_;
  std::size_t position_ = 0;  // next file frame

  double outRate_ = 0;
  double epochSeconds_ = 0;      // playback time at the start of the current rate epoch
  std::uint64_t epochFrames_ = 0;  // frames played in the current rate epoch
  std::unique_ptr<audiodsp::StreamResampler> resampler_;
  std::vector<float> inBlock_;
  std::vector<float> fifo_;  // resampled frames not yet played, [fifoStart_, fifoEnd_)
  std::size_t fifoStart_ = 0;
  std::size_t fifoEnd_ = 0;
};

}  // namespace simaudio::detail
