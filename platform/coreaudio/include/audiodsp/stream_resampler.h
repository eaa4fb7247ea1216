// A streaming sample-rate converter over libsoxr for interleaved 32-bit float frames. It keeps its
// filter state across calls, so converting a signal in pieces of any size gives the same result
// as converting it whole. The filter's delay is removed: output frame k corresponds to input time
// k × inRate ÷ outRate, so a click at input frame 1000 at 44.1 kHz lands at output frame 1088 at
// 48 kHz. At equal rates frames pass through unchanged.
//
// Not thread-safe; one owner drives it. process() does not allocate (libsoxr allocates at
// creation), so a real-time thread may drive it once it exists.
#pragma once

#include <cstddef>
#include <memory>

namespace audiodsp {

enum class ResamplerQuality { quick, low, medium, high, veryHigh };

class StreamResampler {
 public:
  // Null for rates that are not finite and positive, no channels, or a libsoxr failure.
  static std::unique_ptr<StreamResampler> create(double inRate, double outRate, unsigned channels,
                                                 ResamplerQuality quality = ResamplerQuality::veryHigh);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  // Offers `inFrames` input frames and writes at most `outCapacity` output frames. Returns the
  // frames written; *consumed gets the input frames taken (all of them unless the output filled
  // up first; offer the rest again). Returns 0 with nothing consumed on a libsoxr failure.
  std::size_t process(const float* in, std::size_t inFrames, std::size_t* consumed, float* out,
                      std::size_t outCapacity);
  // End of stream: writes up to `outCapacity` of the frames still held in the filter. Call until
  // it returns 0. After that the next process() starts a new stream.
  std::size_t drain(float* out, std::size_t outCapacity);
  // Forgets all state: the next frame starts a fresh stream.
  void reset();

  double inRate() const { return inRate_; }
  double outRate() const { return outRate_; }
  unsigned channels() const { return channels_; }
  bool isPassthrough() const { return soxr_ == nullptr; }

 private:
  StreamResampler(double inRate, double outRate, unsigned channels);
  double inRate_;
  double outRate_;
  unsigned channels_;
  void* soxr_ = nullptr;  // soxr_t; null at equal rates
  bool draining_ = false;
};

}  // namespace audiodsp
