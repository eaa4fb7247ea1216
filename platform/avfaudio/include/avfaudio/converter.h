// A streaming converter between two 32-bit float PCM formats of the same channel count: sample
// rate (libsoxr, filter state kept across calls, delay removed) and layout (interleaved or not).
//
// convert() fills the output buffer up to its capacity. It asks the input block for data until the
// output is full or the block answers noDataNow or endOfStream; every buffer the block returns is
// taken whole (frames that do not fit in the output wait for the next call). Not thread-safe: one
// owner drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "avfaudio/error.h"
#include "avfaudio/format.h"
#include "avfaudio/pcm_buffer.h"

namespace audiodsp {
class StreamResampler;
}

namespace av {

enum class AVAudioConverterInputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class AVAudioConverterOutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Returns the next input (in the converter's input format) and sets *outStatus. The buffer only
// needs to live until the block is called again or convert() returns.
using AVAudioConverterInputBlock =
    std::function<AVAudioPCMBuffer*(std::uint32_t inNumberOfPackets, AVAudioConverterInputStatus* outStatus)>;

enum AVAudioQuality : int { AVAudioQualityMin = 0, AVAudioQualityLow = 0x20, AVAudioQualityMedium = 0x40, AVAudioQualityHigh = 0x60, AVAudioQualityMax = 0x7F };

inline constexpr const char* AVSampleRateConverterAlgorithm_Normal = "normal";
inline constexpr const char* AVSampleRateConverterAlgorithm_Mastering = "mastering";
inline constexpr const char* AVSampleRateConverterAlgorithm_MinimumPhase = "minimumPhase";

class AVAudioConverter {
 public:
  // Null unless both formats are 32-bit float with the same channel count (or a test made
  // creation fail, see faults.h).
  static std::unique_ptr<AVAudioConverter> make(const AVAudioFormat& from, const AVAudioFormat& to);
  ~AVAudioConverter();

  const AVAudioFormat& inputFormat() const { return from_; }
  const AVAudioFormat& outputFormat() const { return to_; }

  // Quality and algorithm take effect at the first conversion after they change.
  int sampleRateConverterQuality() const { return quality_; }
  void setSampleRateConverterQuality(int quality);
  const std::string& sampleRateConverterAlgorithm() const { return algorithm_; }
  void setSampleRateConverterAlgorithm(std::string algorithm);

  // Sets the output's frameLength to the frames written. Returns haveData when the output is full,
  // inputRanDry when the block had no more for now, endOfStream once the input ended and every
  // frame is out, and error (with *outError set) for input in another format or a failed
  // conversion; the output then holds what was converted before the failure.
  AVAudioConverterOutputStatus convert(AVAudioPCMBuffer& output, Error* outError, const AVAudioConverterInputBlock& input);
  // Forgets the filter state and frames not yet handed out.
  void reset();

 private:
  AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to);
  bool ensureResampler();
  std::uint32_t drainPending(AVAudioPCMBuffer& output, std::uint32_t at);
  void appendInput(const AVAudioPCMBuffer& input);

  AVAudioFormat from_;
  AVAudioFormat to_;
  int quality_ = AVAudioQualityHigh;
  std::string algorithm_ = AVSampleRateConverterAlgorithm_Normal;
  bool dirty_ = true;
  std::unique_ptr<audiodsp::StreamResampler> resampler_;
  std::vector<float> interleaved_;  // input frames, interleaved
  std::vector<float> pending_;      // converted frames not yet handed out, interleaved
  std::size_t pendingStart_ = 0;    // in frames
  bool ended_ = false;
};

}  // namespace av
