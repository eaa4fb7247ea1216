#include "sink.h"

#include <algorithm>

#include <sndfile.h>

namespace simaudio::detail {

void Sink::reset() {
  startHostNs_ = 0;
  firstFrame_ = 0;
  recorded_ = 0;
}

void Sink::startMemory(std::uint32_t channels) {
  if (!active()) {
    channels_ = channels;
    reset();
  }
  memoryOn_ = true;
}

bool Sink::openFile(const std::string& path, double rate, std::uint32_t channels) {
  closeFile();
  if (!active()) {
    channels_ = channels;
    reset();
  }
  if (channels_ == 0) return false;
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate + 0.5);
  info.channels = static_cast<int>(channels_);
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  // The header follows every write: a process that ends without closing the sink (killed, or
  // exiting at once on a second Ctrl+C) still leaves a valid WAV of what was heard.
  if (file_) sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  return file_ != nullptr;
}

void Sink::closeFile() {
  if (file_) sf_close(file_);
  file_ = nullptr;
}

void Sink::append(const float* frames, std::size_t n) {
  const std::size_t samples = n * channels_;
  if (!frames) {
    // Silence, written in pieces so that a long gap needs no large buffer.
    mapped_.assign(std::min<std::size_t>(samples, 4096 * channels_), 0.0f);
    for (std::size_t done = 0; done < n;) {
      const std::size_t k = std::min<std::size_t>(n - done, 4096);
      append(mapped_.data(), k);
      done += k;
    }
    return;
  }
  if (memoryOn_) memory_.insert(memory_.end(), frames, frames + samples);
  if (file_) sf_writef_float(file_, frames, static_cast<sf_count_t>(n));
  recorded_ += n;
}

void Sink::write(const float* frames, std::uint32_t n, std::uint32_t channels, std::uint64_t frame, std::uint64_t outputNs,
                 std::uint32_t latencyFrames) {
  if (!active() || channels_ == 0 || n == 0) return;
  if (startHostNs_ == 0) {
    startHostNs_ = outputNs;
    firstFrame_ = frame;
  }
  if (frame < firstFrame_) return;
  const std::uint64_t at = frame - firstFrame_ + latencyFrames;
  if (at > recorded_) append(nullptr, static_cast<std::size_t>(at - recorded_));
  // A latency that shrank makes frames overlap what was already heard: the overlap is dropped.
  const std::uint32_t skip = static_cast<std::uint32_t>(std::min<std::uint64_t>(recorded_ - std::min(recorded_, at), n));
  if (skip == n) return;
  if (!frames) {
    append(nullptr, n - skip);
    return;
  }
  const float* out = frames + static_cast<std::size_t>(skip) * channels;
  const std::uint32_t count = n - skip;
  if (channels != channels_) {
    mapped_.assign(static_cast<std::size_t>(count) * channels_, 0.0f);
    const std::uint32_t common = std::min(channels, channels_);
    for (std::uint32_t i = 0; i < count; ++i)
      for (std::uint32_t c = 0; c < common; ++c) mapped_[i * channels_ + c] = out[i * channels + c];
    out = mapped_.data();
  }
  append(out, count);
}

}  // namespace simaudio::detail

