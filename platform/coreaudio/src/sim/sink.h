// A device's sink: what a listener would hear, kept in memory and/or written to a 32-bit float
// WAV file. Guarded by the server's state lock; written by the device's IO thread after the
// clients' IO procedures have returned.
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

  // `frames` interleaved frames of `channels` channels presented from `firstHostNs` on; mapped
  // onto the sink's channel count (extra channels dropped, missing ones silent).
  void write(const float* frames, std::uint32_t n, std::uint32_t channels, std::uint64_t firstHostNs);

  const std::vector<float>& memory() const { return memory_; }
  std::uint64_t startHostNs() const { return startHostNs_; }
  std::uint32_t channels() const { return channels_; }

 private:
  std::uint32_t channels_ = 0;
  bool memoryOn_ = false;
  std::vector<float> memory_;
  SNDFILE* file_ = nullptr;
  std::vector<float> mapped_;
  std::uint64_t startHostNs_ = 0;
};

}  // namespace simaudio::detail
