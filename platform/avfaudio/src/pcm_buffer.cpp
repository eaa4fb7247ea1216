/*
 * Allocates zeroed PCM storage as one aligned block and exposes it both as typed channel pointers
 * and as an audio buffer list. The two views share the same memory, and setFrameLength() keeps the
 * list's byte sizes in step with the valid frames.
 */
#include "avfaudio/pcm_buffer.h"

#include <cstring>
#include <new>

#include "avfaudio/faults.h"

namespace av {

namespace {
constexpr std::size_t kAlignment = 64;
}

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::make(const AVAudioFormat& format, std::uint32_t frameCapacity) {
  // An injected fault fails only this entry point; makeInternalBuffer() goes straight to
  // allocate().
  if (detail::takeBufferAllocationFault()) return nullptr;
  return allocate(format, frameCapacity);
}

std::shared_ptr<AVAudioPCMBuffer> detail::makeInternalBuffer(const AVAudioFormat& format, std::uint32_t frames) {
  return AVAudioPCMBuffer::allocate(format, frames);
}

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::allocate(const AVAudioFormat& format, std::uint32_t frameCapacity) {
  if (format.channelCount() == 0 || format.bytesPerSample() == 0) return nullptr;
  const std::uint64_t sampleBytes = format.bytesPerSample();
  // Computed in 64 bits so the limit below sees the true size: 2^30 frames of stereo float need
  // 2^33 bytes and are refused, where 32 bits would wrap to 0.
  const std::uint64_t bytes = std::uint64_t{frameCapacity} * format.channelCount() * sampleBytes;
  if (bytes > (std::uint64_t{1} << 32)) return nullptr;  // 4 GiB is no audio buffer
  std::shared_ptr<AVAudioPCMBuffer> b(new (std::nothrow) AVAudioPCMBuffer(format, frameCapacity));
  if (!b) return nullptr;
  // The extra kAlignment bytes keep the request above zero when frameCapacity is 0.
  b->storage_ = ::operator new(static_cast<std::size_t>(bytes) + kAlignment, std::align_val_t{kAlignment}, std::nothrow);
  if (!b->storage_) return nullptr;
  std::memset(b->storage_, 0, static_cast<std::size_t>(bytes));
  auto* base = static_cast<unsigned char*>(b->storage_);
  const std::uint32_t buffers = format.isInterleaved() ? 1 : format.channelCount();
  // Planar channels lie back to back: 100 frames of stereo float take 800 bytes, with the second
  // plane at byte 400. Interleaved data has a single buffer covering all channels.
  const std::uint64_t perBuffer = bytes / buffers;
  b->list_.mNumberBuffers = buffers;
  for (std::uint32_t i = 0; i < buffers; ++i) {
    void* plane = base + i * perBuffer;
    // Only the vector matching the sample format is filled, so the accessors for the other types
    // return null.
    switch (format.commonFormat()) {
      case AVAudioCommonFormat::pcmFormatFloat32: b->float_.push_back(static_cast<float*>(plane)); break;
      case AVAudioCommonFormat::pcmFormatInt16: b->int16_.push_back(static_cast<std::int16_t*>(plane)); break;
      case AVAudioCommonFormat::pcmFormatInt32: b->int32_.push_back(static_cast<std::int32_t*>(plane)); break;
      default: break;
    }
    b->list_.mBuffers[i].mNumberChannels = format.isInterleaved() ? format.channelCount() : 1;
    b->list_.mBuffers[i].mData = base + i * perBuffer;
    b->list_.mBuffers[i].mDataByteSize = 0;
  }
  return b;
}

AVAudioPCMBuffer::~AVAudioPCMBuffer() {
  // The delete must name the same alignment as the allocation.
  if (storage_) ::operator delete(storage_, std::align_val_t{kAlignment});
}

void AVAudioPCMBuffer::setFrameLength(std::uint32_t frames) {
  // A length beyond the capacity is clamped, not refused. For 100 frames of stereo float, each
  // planar buffer reports 400 bytes and an interleaved one 800.
  length_ = frames > capacity_ ? capacity_ : frames;
  const std::uint32_t frameBytes = format_.bytesPerSample() * (format_.isInterleaved() ? format_.channelCount() : 1);
  for (std::uint32_t i = 0; i < list_.mNumberBuffers; ++i) list_.mBuffers[i].mDataByteSize = length_ * frameBytes;
}

float* const* AVAudioPCMBuffer::floatChannelData() const {
  return float_.empty() ? nullptr : float_.data();
}

std::int16_t* const* AVAudioPCMBuffer::int16ChannelData() const {
  return int16_.empty() ? nullptr : int16_.data();
}

std::int32_t* const* AVAudioPCMBuffer::int32ChannelData() const {
  return int32_.empty() ? nullptr : int32_.data();
}

}  // namespace av
