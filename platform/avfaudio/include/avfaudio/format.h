// Audio formats of the engine layer: PCM sample format, rate, channel count and layout.
#pragma once

#include <cstdint>
#include <optional>

#include "coreaudio/types.h"

namespace av {

enum class AVAudioCommonFormat { otherFormat = 0, pcmFormatFloat32 = 1, pcmFormatFloat64 = 2, pcmFormatInt16 = 3, pcmFormatInt32 = 4 };

class AVAudioFormat {
 public:
  // Non-interleaved formats have one buffer per channel, so at most this many channels.
  static constexpr std::uint32_t kMaxNonInterleavedChannels = ca::kAudioBufferListCapacity;
  static constexpr std::uint32_t kMaxChannels = 64;

  // None for a rate that is not finite and positive, 0 or too many channels, or otherFormat.
  static std::optional<AVAudioFormat> make(AVAudioCommonFormat format, double sampleRate, std::uint32_t channels,
                                           bool interleaved);
  // The standard format: 32-bit float, non-interleaved.
  static std::optional<AVAudioFormat> standard(double sampleRate, std::uint32_t channels);
  // Linear PCM descriptions of float (32/64-bit) or signed integer (16/32-bit) samples only.
  static std::optional<AVAudioFormat> fromStreamDescription(const ca::AudioStreamBasicDescription& description);
  // A device's hardware format: standard layout, taken as it is (0 channels when the device has
  // no output stream, 0 Hz when its rate cannot be read).
  static AVAudioFormat hardware(double sampleRate, std::uint32_t channels);

  AVAudioCommonFormat commonFormat() const { return format_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channels_; }
  bool isInterleaved() const { return interleaved_; }
  bool isStandard() const { return format_ == AVAudioCommonFormat::pcmFormatFloat32 && !interleaved_; }
  std::uint32_t bytesPerSample() const;
  ca::AudioStreamBasicDescription streamDescription() const;

  bool operator==(const AVAudioFormat&) const = default;

 private:
  AVAudioFormat(AVAudioCommonFormat f, double rate, std::uint32_t channels, bool interleaved)
      : format_(f), sampleRate_(rate), channels_(channels), interleaved_(interleaved) {}
  AVAudioCommonFormat format_;
  double sampleRate_;
  std::uint32_t channels_;
  bool interleaved_;
};

}  // namespace av
