#include "sink.h"

#include <algorithm>

#include <sndfile.h>

namespace simaudio::detail {

void Sink::startMemory(std::uint32_t channels) {
  if (!active()) {
    channels_ = channels;
    startHostNs_ = 0;
  }
  memoryOn_ = true;
}

bool Sink::openFile(const std::string& path, double rate, std::uint32_t channels) {
  closeFile();
  if (!active()) {
    channels_ = channels;
    startHostNs_ = 0;
  }
  if (channels_ == 0) return false;
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate + 0.5);
  info.channels = static_cast<int>(channels_);
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  return file_ != nullptr;
}

void Sink::closeFile() {
  if (file_) sf_close(file_);
  file_ = nullptr;
}

void Sink::write(const float* frames, std::uint32_t n, std::uint32_t channels, std::uint64_t firstHostNs) {
  if (!active() || channels_ == 0 || n == 0) return;
  if (startHostNs_ == 0) startHostNs_ = firstHostNs;
  const float* out = frames;
  if (channels != channels_) {
    mapped_.assign(static_cast<std::size_t>(n) * channels_, 0.0f);
    const std::uint32_t common = std::min(channels, channels_);
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t c = 0; c < common; ++c) mapped_[i * channels_ + c] = frames[i * channels + c];
    out = mapped_.data();
  }
  if (memoryOn_) memory_.insert(memory_.end(), out, out + static_cast<std::size_t>(n) * channels_);
  if (file_) sf_writef_float(file_, out, n);
}

}  // namespace simaudio::detail
