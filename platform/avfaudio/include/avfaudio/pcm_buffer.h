// A buffer of PCM frames in one format: `frameCapacity` frames of storage, of which the first
// `frameLength` hold audio. Non-interleaved formats keep one contiguous plane per channel.
//
// The buffer list reflects frameLength: every buffer's mDataByteSize is frameLength × the bytes
// of one frame of that buffer. Not thread-safe; hand a buffer from thread to thread, do not
// share it while it is written.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "avfaudio/format.h"
#include "coreaudio/types.h"

namespace av {

class AVAudioPCMBuffer;
namespace detail {
std::shared_ptr<AVAudioPCMBuffer> makeInternalBuffer(const AVAudioFormat& format, std::uint32_t frames);
}

class AVAudioPCMBuffer {
 public:
  // Null when the storage cannot be had (or a test made allocations fail, see faults.h).
  static std::shared_ptr<AVAudioPCMBuffer> make(const AVAudioFormat& format, std::uint32_t frameCapacity);
  ~AVAudioPCMBuffer();
  AVAudioPCMBuffer(const AVAudioPCMBuffer&) = delete;
  AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer&) = delete;

  const AVAudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return capacity_; }
  std::uint32_t frameLength() const { return length_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames);
  // Samples between two frames of one channel: the channel count when interleaved, else 1.
  std::uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

  // One pointer per buffer (per channel when non-interleaved; one for an interleaved format);
  // null when the samples are not of that type.
  float* const* floatChannelData() const;
  std::int16_t* const* int16ChannelData() const;
  std::int32_t* const* int32ChannelData() const;

  const ca::AudioBufferList* audioBufferList() const { return &list_; }
  ca::AudioBufferList* mutableAudioBufferList() { return &list_; }

 private:
  friend std::shared_ptr<AVAudioPCMBuffer> detail::makeInternalBuffer(const AVAudioFormat&, std::uint32_t);
  AVAudioPCMBuffer(const AVAudioFormat& format, std::uint32_t capacity) : format_(format), capacity_(capacity) {}
  static std::shared_ptr<AVAudioPCMBuffer> allocate(const AVAudioFormat& format, std::uint32_t frameCapacity);
  AVAudioFormat format_;
  std::uint32_t capacity_;
  std::uint32_t length_ = 0;
  void* storage_ = nullptr;
  std::vector<float*> float_;
  std::vector<std::int16_t*> int16_;
  std::vector<std::int32_t*> int32_;
  ca::AudioBufferList list_{};
};

}  // namespace av
