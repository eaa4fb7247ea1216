// Stream descriptions come from the sound server: a format made from any 40 bytes must describe
// buffers whose every channel pointer and byte size stay inside the storage, and a converter
// from it must convert without touching memory outside its buffers.
#include <cstdint>
#include <cstring>

#include "avfaudio/converter.h"
#include "avfaudio/format.h"
#include "avfaudio/pcm_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ca::AudioStreamBasicDescription d;
  if (size < sizeof d + 8) return 0;
  std::memcpy(&d, data, sizeof d);
  std::uint32_t capacity = 0, length = 0;
  std::memcpy(&capacity, data + sizeof d, 4);
  std::memcpy(&length, data + sizeof d + 4, 4);
  capacity %= 8193;
  const auto format = av::AVAudioFormat::fromStreamDescription(d);
  if (!format) return 0;
  auto buffer = av::AVAudioPCMBuffer::make(*format, capacity);
  if (!buffer) return 0;
  buffer->setFrameLength(length);
  const ca::AudioBufferList* list = buffer->audioBufferList();
  for (std::uint32_t b = 0; b < list->mNumberBuffers; ++b) {
    // Touch the last byte each buffer claims to hold.
    if (list->mBuffers[b].mDataByteSize) static_cast<volatile std::uint8_t*>(list->mBuffers[b].mData)[list->mBuffers[b].mDataByteSize - 1] = 1;
  }
  if (format->commonFormat() != av::AVAudioCommonFormat::pcmFormatFloat32 || format->sampleRate() > 1e6 || format->sampleRate() < 1000)
    return 0;
  auto to = av::AVAudioFormat::standard(48000, format->channelCount());
  if (!to) return 0;
  auto converter = av::AVAudioConverter::make(*format, *to);
  auto out = av::AVAudioPCMBuffer::make(*to, 1024);
  if (!converter || !out) return 0;
  converter->setSampleRateConverterQuality(av::AVAudioQualityMin);  // cheap filters: many runs
  bool given = false;
  converter->convert(*out, nullptr, [&](std::uint32_t, av::AVAudioConverterInputStatus* s) -> av::AVAudioPCMBuffer* {
    *s = given ? av::AVAudioConverterInputStatus::endOfStream : av::AVAudioConverterInputStatus::haveData;
    return given ? nullptr : (given = true, buffer.get());
  });
  return 0;
}
