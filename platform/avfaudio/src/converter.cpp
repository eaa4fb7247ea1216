/*
 * Converts float audio between sample rates and between interleaved and per-channel layouts,
 * keeping the channel count. Each convert call pulls input from the caller's block; appendInput
 * interleaves it and resamples it into pending_, and drainPending copies from there into the
 * output's layout. Frames that do not fit stay in pending_ and go out first on the next call,
 * which keeps the audio in order. After the block reports the end of the stream, the resampler's
 * tail is flushed and no more input is requested until reset.
 */
#include "avfaudio/converter.h"

#include <algorithm>
#include <cmath>

#include "audiodsp/stream_resampler.h"
#include "avfaudio/faults.h"

namespace av {

namespace {

bool isFloat32(const AVAudioFormat& f) { return f.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32; }

// Rounds a quality between two levels down to the lower one. The mastering algorithm matters only
// from high quality upwards, where it selects the same recipe as the maximum.
audiodsp::ResamplerQuality recipe(int quality, const std::string& algorithm) {
  if (quality >= AVAudioQualityMax || (quality >= AVAudioQualityHigh && algorithm == AVSampleRateConverterAlgorithm_Mastering))
    return audiodsp::ResamplerQuality::veryHigh;
  if (quality >= AVAudioQualityHigh) return audiodsp::ResamplerQuality::high;
  if (quality >= AVAudioQualityMedium) return audiodsp::ResamplerQuality::medium;
  if (quality >= AVAudioQualityLow) return audiodsp::ResamplerQuality::low;
  return audiodsp::ResamplerQuality::quick;
}

// Counted in frames, so buffers sized from it are multiplied by the channel count.
constexpr std::size_t kDrainChunkFrames = 1024;

}  // namespace

std::unique_ptr<AVAudioConverter> AVAudioConverter::make(const AVAudioFormat& from, const AVAudioFormat& to) {
  if (detail::takeConverterCreationFault()) return nullptr;
  // Channels are carried over one to one, so differing counts are refused. Zero channels would
  // make the frame arithmetic in drainPending divide by zero.
  if (!isFloat32(from) || !isFloat32(to) || from.channelCount() != to.channelCount() || from.channelCount() == 0) return nullptr;
  return std::unique_ptr<AVAudioConverter>(new AVAudioConverter(from, to));
}

AVAudioConverter::AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to) : from_(from), to_(to) {}

AVAudioConverter::~AVAudioConverter() = default;

void AVAudioConverter::setSampleRateConverterQuality(int quality) {
  quality_ = std::clamp(quality, 0, static_cast<int>(AVAudioQualityMax));
  // The resampler is not touched here; the next convert call rebuilds it through ensureResampler.
  dirty_ = true;
}

void AVAudioConverter::setSampleRateConverterAlgorithm(std::string algorithm) {
  algorithm_ = std::move(algorithm);
  dirty_ = true;
}

// Replaces the resampler only once the new one exists. After a failure dirty_ is left as it was,
// so the next convert call tries again.
bool AVAudioConverter::ensureResampler() {
  if (!dirty_ && resampler_) return true;
  auto r = audiodsp::StreamResampler::create(from_.sampleRate(), to_.sampleRate(), from_.channelCount(), recipe(quality_, algorithm_));
  if (!r) return false;
  resampler_ = std::move(r);
  dirty_ = false;
  return true;
}

// Makes the converter ready for a new stream: input may be pulled again after an end of stream,
// while the quality and algorithm settings stay.
void AVAudioConverter::reset() {
  if (resampler_) resampler_->reset();
  pending_.clear();
  pendingStart_ = 0;
  ended_ = false;
}

// Copies pending frames into the output from frame `at` and returns how many fitted. `at` must not
// exceed the capacity, since the subtraction is unsigned.
std::uint32_t AVAudioConverter::drainPending(AVAudioPCMBuffer& output, std::uint32_t at) {
  const std::uint32_t c = to_.channelCount();
  // pending_ counts samples but pendingStart_ counts frames. With 2000 stereo samples and 400
  // frames already handed out, 1000 - 400 = 600 frames remain.
  const std::size_t have = pending_.size() / c - pendingStart_;
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(have, output.frameCapacity() - at));
  float* const* out = output.floatChannelData();
  const float* src = pending_.data() + pendingStart_ * c;
  if (to_.isInterleaved()) {
    std::copy(src, src + static_cast<std::size_t>(n) * c, out[0] + static_cast<std::size_t>(at) * c);
  } else {
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t ch = 0; ch < c; ++ch) out[ch][at + i] = src[i * c + ch];
  }
  pendingStart_ += n;
  // Once everything is handed out the vector restarts at 0, which spares appendInput the erase.
  if (pendingStart_ * c == pending_.size()) {
    pending_.clear();
    pendingStart_ = 0;
  }
  return n;
}

void AVAudioConverter::appendInput(const AVAudioPCMBuffer& input) {
  const std::uint32_t c = from_.channelCount();
  const std::uint32_t n = input.frameLength();
  const float* const* in = input.floatChannelData();
  interleaved_.resize(static_cast<std::size_t>(n) * c);
  if (from_.isInterleaved()) {
    std::copy(in[0], in[0] + static_cast<std::size_t>(n) * c, interleaved_.begin());
  } else {
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t ch = 0; ch < c; ++ch) interleaved_[i * c + ch] = in[ch][i];
  }
  // Compact what was handed out, then let the resampler write behind what is pending.
  if (pendingStart_) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_ * c));
    pendingStart_ = 0;
  }
  std::size_t offered = 0;
  while (offered < n) {
    // An estimate with slack for what the filter releases: 441 frames from 44100 to 48000 Hz give
    // 480 + 256 = 736 frames of room. If it is too small, the loop offers the unconsumed rest
    // again.
    const std::size_t room = static_cast<std::size_t>(std::ceil((n - offered) * to_.sampleRate() / from_.sampleRate())) + 256;
    const std::size_t at = pending_.size();
    pending_.resize(at + room * c);
    std::size_t consumed = 0;
    const std::size_t made = resampler_->process(interleaved_.data() + offered * c, n - offered, &consumed, pending_.data() + at, room);
    pending_.resize(at + made * c);
    offered += consumed;
    // Without progress in either direction the loop would never end.
    if (consumed == 0 && made == 0) break;
  }
}

AVAudioConverterOutputStatus AVAudioConverter::convert(AVAudioPCMBuffer& output, Error* outError,
                                                       const AVAudioConverterInputBlock& input) {
  auto failed = [&](Error e) {
    if (outError) *outError = std::move(e);
    return AVAudioConverterOutputStatus::error;
  };
  // A failed call thus leaves the output with length 0 instead of its old audio.
  output.setFrameLength(0);
  if (!(output.format().channelCount() == to_.channelCount() && output.format().sampleRate() == to_.sampleRate() &&
        output.format().isInterleaved() == to_.isInterleaved() && output.floatChannelData()))
    return failed(Error{kAVFoundationErrorDomain, ca::kAudio_ParamError, "The output buffer is not in the converter's output format."});
  if (Error injected; detail::takeConversionFault(&injected)) return failed(std::move(injected));
  if (!ensureResampler())
    return failed(Error{kAVFoundationErrorDomain, ca::kAudio_ParamError, "The sample-rate converter could not be created."});

  const std::uint32_t capacity = output.frameCapacity();
  std::uint32_t produced = drainPending(output, 0);
  // A block that keeps answering "have data" with empty buffers must not spin forever.
  int emptyAnswers = 0;
  while (produced < capacity && !ended_) {
    // Starts as "no data", so a missing block, or one that never sets the status, ends the loop.
    AVAudioConverterInputStatus status = AVAudioConverterInputStatus::noDataNow;
    // Output room expressed in input frames: 480 free frames at 48000 Hz ask for 441 at 44100 Hz.
    // The block may return more, as the surplus waits in pending_.
    const auto wanted = static_cast<std::uint32_t>(
        std::ceil((capacity - produced) * from_.sampleRate() / to_.sampleRate()));
    AVAudioPCMBuffer* in = input ? input(wanted, &status) : nullptr;
    if (status == AVAudioConverterInputStatus::noDataNow) break;
    if (status == AVAudioConverterInputStatus::endOfStream) {
      ended_ = true;
      break;
    }
    if (!in || in->frameLength() == 0) {
      // Counts all empty answers of this call, not just consecutive ones; the ninth ends the loop.
      if (++emptyAnswers > 8) break;
      continue;
    }
    const AVAudioFormat& f = in->format();
    if (!(f.commonFormat() == from_.commonFormat() && f.sampleRate() == from_.sampleRate() &&
          f.channelCount() == from_.channelCount() && f.isInterleaved() == from_.isInterleaved()))
      return failed(Error{kAVFoundationErrorDomain, ca::kAudio_ParamError, "The input buffer is not in the converter's input format."});
    appendInput(*in);
    produced += drainPending(output, produced);
  }
  if (ended_) {
    // Flush what the filter still holds once the input is over.
    const std::uint32_t c = to_.channelCount();
    // Each pass empties pending_ into the output before draining more, and stops when the output
    // is full or the resampler has nothing left. Tail frames that do not fit remain for the next
    // call.
    for (;;) {
      if (produced < capacity) produced += drainPending(output, produced);
      if (produced >= capacity) break;
      const std::size_t at = pending_.size();
      pending_.resize(at + kDrainChunkFrames * c);
      const std::size_t made = resampler_->drain(pending_.data() + at, kDrainChunkFrames);
      pending_.resize(at + made * c);
      if (made == 0) break;
    }
  }
  output.setFrameLength(produced);
  if (produced == capacity && !(ended_ && pending_.empty())) return AVAudioConverterOutputStatus::haveData;
  if (ended_ && pending_.empty()) return AVAudioConverterOutputStatus::endOfStream;
  // The output may still hold audio here, for example 200 frames of a 480-frame capacity.
  return AVAudioConverterOutputStatus::inputRanDry;
}

}  // namespace av
