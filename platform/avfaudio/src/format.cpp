/*
 * Validates PCM formats, translates them to and from Core Audio stream descriptions, and converts
 * audio time stamps and host times. Descriptions from outside pass the layout checks in
 * fromStreamDescription and then the rate and channel limits in make, which standard also uses.
 * hardware bypasses those limits. For times, validity flags travel with the values, so a zero can
 * be told apart from an absent time.
 */
#include "avfaudio/format.h"

#include <cmath>
#include <string>

#include "avfaudio/audio_time.h"
#include "avfaudio/error.h"
#include "coreaudio/hardware.h"

namespace av {

Error Error::osStatus(ca::OSStatus status) {
  return Error{kOSStatusErrorDomain, status,
               "The operation couldn\u2019t be completed. (OSStatus error " + std::to_string(status) + ".)"};
}

std::optional<AVAudioFormat> AVAudioFormat::make(AVAudioCommonFormat format, double sampleRate, std::uint32_t channels,
                                                 bool interleaved) {
  if (format == AVAudioCommonFormat::otherFormat) return std::nullopt;
  // The finite test also rejects NaN, which would pass the comparison with zero.
  if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
  if (channels == 0 || channels > kMaxChannels) return std::nullopt;
  // Non-interleaved audio needs one plane per channel, so it has its own limit, which also sizes
  // the renderer's plane arrays in graph.h.
  if (!interleaved && channels > kMaxNonInterleavedChannels) return std::nullopt;
  return AVAudioFormat(format, sampleRate, channels, interleaved);
}

std::optional<AVAudioFormat> AVAudioFormat::standard(double sampleRate, std::uint32_t channels) {
  return make(AVAudioCommonFormat::pcmFormatFloat32, sampleRate, channels, false);
}

// Skips make, so a rate or channel count of zero is possible; TapState in graph.h starts from
// hardware(0, 0) as a placeholder.
AVAudioFormat AVAudioFormat::hardware(double sampleRate, std::uint32_t channels) {
  return AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, sampleRate, channels, false);
}

std::optional<AVAudioFormat> AVAudioFormat::fromStreamDescription(const ca::AudioStreamBasicDescription& d) {
  // Zero frames per packet is let through like one; larger packets are refused.
  if (d.mFormatID != ca::kAudioFormatLinearPCM || d.mFramesPerPacket > 1) return std::nullopt;
  if (d.mFormatFlags & ca::kAudioFormatFlagIsBigEndian) return std::nullopt;
  const bool isFloat = d.mFormatFlags & ca::kAudioFormatFlagIsFloat;
  const bool isSigned = d.mFormatFlags & ca::kAudioFormatFlagIsSignedInteger;
  AVAudioCommonFormat f = AVAudioCommonFormat::otherFormat;
  // The float flag takes precedence over the signed flag. Unsigned integers and other widths, such
  // as 24 bits, match no case and are refused below.
  if (isFloat && d.mBitsPerChannel == 32) f = AVAudioCommonFormat::pcmFormatFloat32;
  else if (isFloat && d.mBitsPerChannel == 64) f = AVAudioCommonFormat::pcmFormatFloat64;
  else if (!isFloat && isSigned && d.mBitsPerChannel == 16) f = AVAudioCommonFormat::pcmFormatInt16;
  else if (!isFloat && isSigned && d.mBitsPerChannel == 32) f = AVAudioCommonFormat::pcmFormatInt32;
  if (f == AVAudioCommonFormat::otherFormat) return std::nullopt;
  const bool interleaved = !(d.mFormatFlags & ca::kAudioFormatFlagIsNonInterleaved);
  // The frame size must match the samples, so nobody reads past a frame.
  const std::uint64_t sample = d.mBitsPerChannel / 8;
  // The non-interleaved frame covers one channel only: 16-bit stereo gives 2 × 2 = 4 bytes
  // interleaved but 2 bytes otherwise. The 64-bit product keeps a huge channel count from wrapping
  // round to a plausible size before make checks it.
  const std::uint64_t frame = interleaved ? sample * d.mChannelsPerFrame : sample;
  // Zero counts as unspecified and is accepted.
  if (d.mBytesPerFrame != 0 && d.mBytesPerFrame != frame) return std::nullopt;
  return make(f, d.mSampleRate, d.mChannelsPerFrame, interleaved);
}

std::uint32_t AVAudioFormat::bytesPerSample() const {
  switch (format_) {
    case AVAudioCommonFormat::pcmFormatFloat32: return 4;
    case AVAudioCommonFormat::pcmFormatFloat64: return 8;
    case AVAudioCommonFormat::pcmFormatInt16: return 2;
    case AVAudioCommonFormat::pcmFormatInt32: return 4;
    case AVAudioCommonFormat::otherFormat: return 0;
  }
  return 0;
}

ca::AudioStreamBasicDescription AVAudioFormat::streamDescription() const {
  ca::AudioStreamBasicDescription d;
  d.mSampleRate = sampleRate_;
  d.mFormatID = ca::kAudioFormatLinearPCM;
  const bool isFloat = format_ == AVAudioCommonFormat::pcmFormatFloat32 || format_ == AVAudioCommonFormat::pcmFormatFloat64;
  d.mFormatFlags = (isFloat ? ca::kAudioFormatFlagIsFloat : ca::kAudioFormatFlagIsSignedInteger) | ca::kAudioFormatFlagIsPacked |
                   (interleaved_ ? 0 : ca::kAudioFormatFlagIsNonInterleaved);
  // Float32 stereo gives 4 × 2 = 8 bytes interleaved and 4 bytes per plane otherwise, the same
  // rule fromStreamDescription checks, so a format that make accepted survives the round trip.
  const std::uint32_t frame = interleaved_ ? bytesPerSample() * channels_ : bytesPerSample();
  d.mBytesPerPacket = frame;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = frame;
  d.mChannelsPerFrame = channels_;
  d.mBitsPerChannel = 8 * bytesPerSample();
  return d;
}

AVAudioTime AVAudioTime::fromTimeStamp(const ca::AudioTimeStamp& ts, double sampleRate) {
  const bool host = ts.mFlags & ca::kAudioTimeStampHostTimeValid;
  const bool sample = ts.mFlags & ca::kAudioTimeStampSampleTimeValid;
  // The cast drops the fraction, so sample time 1023.9 becomes 1023. Absent fields are stored as 0
  // with their flag false.
  return AVAudioTime(host ? ts.mHostTime : 0, host, sample ? static_cast<std::int64_t>(ts.mSampleTime) : 0, sampleRate, sample);
}

ca::AudioTimeStamp AVAudioTime::audioTimeStamp() const {
  ca::AudioTimeStamp ts;
  ts.mSampleTime = static_cast<double>(sampleTime_);
  ts.mHostTime = hostTime_;
  // Readers must test these flags before using a field, since an invalid time is also written as a
  // number.
  ts.mFlags = (hostValid_ ? ca::kAudioTimeStampHostTimeValid : 0) | (sampleValid_ ? ca::kAudioTimeStampSampleTimeValid : 0);
  return ts;
}

std::uint64_t AVAudioTime::hostTimeForSeconds(double seconds) {
  // NaN, infinities, zero and negative values all give 0, which keeps them out of the unsigned
  // conversion below.
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  // Rounds to whole nanoseconds first: 0.5 s becomes 500000000 ns, then host ticks.
  return ca::AudioConvertNanosToHostTime(static_cast<std::uint64_t>(std::llround(seconds * 1e9)));
}

double AVAudioTime::secondsForHostTime(std::uint64_t hostTime) {
  // Converting to double before dividing keeps the fraction: 1500000000 ns gives 1.5 s.
  return static_cast<double>(ca::AudioConvertHostTimeToNanos(hostTime)) / 1e9;
}

}  // namespace av
