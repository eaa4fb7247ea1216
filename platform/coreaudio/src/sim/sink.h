// A device's sink: what a listener would hear, kept in memory and/or written to a 32-bit float
// WAV file (as it is heard, its header kept up to date). Guarded by the server's state lock; written by the device's IO thread after the
// clients' IO procedures have returned.
//
// The recording starts at the output time of the first frame written after it was started:
// recorded frame j is heard at startHostNs() + j ÷ rate. Device frame k, output at O(k), is heard
// `latencyFrames` later, so it lands at j = k − (first frame) + latency: the first `latency`
// recorded frames are silence, and a gap in the frames written (or a latency that grows) is
// filled with silence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace simaudio::detail {

class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { closeFile(); }

  void startMemory(std::uint32_t channels);
  bool openFile(const std::string& path, double rate, std::uint32_t channels);
  void closeFile();
  bool active() const { return memoryOn_ || file_ != nullptr; }

  // `n` interleaved frames of `channels` channels: device frames [frame, frame + n), the first
  // output at host time `outputNs`, heard `latencyFrames` later. Mapped onto the sink's channel
  // count (extra channels dropped, missing ones silent). `frames` null: silence.
  void write(const float* frames, std::uint32_t n, std::uint32_t channels, std::uint64_t frame, std::uint64_t outputNs,
             std::uint32_t latencyFrames);

  const std::vector<float>& memory() const { return memory_; }
  std::uint64_t startHostNs() const { return startHostNs_; }
  std::uint32_t channels() const { return channels_; }

 private:
  void append(const float* frames, std::size_t n);  // null: silence
  void reset();

  std::uint32_t channels_ = 0;
  bool memoryOn_ = false;
  std::vector<float> memory_;
  SNDFILE* file_ = nullptr;
  std::vector<float> mapped_;
  std::uint64_t startHostNs_ = 0;
  std::uint64_t firstFrame_ = 0;
  std::uint64_t recorded_ = 0;  // frames
};

}  // namespace simaudio::detail
