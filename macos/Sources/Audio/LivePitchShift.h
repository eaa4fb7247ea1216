// The pitch-shift extension point: an optional stage between the stem mixdown and the player
// that shifts the key of the mixed audio by whole semitones.
//
// The application hands one factory to the engine, which passes it through the route facade to
// every playback graph. This system ships only a factory that reports itself unavailable, so
// the engine clamps every key shift to 0 and a graph asked for a non-zero shift fails with
// "Pitch shifting is unavailable". A provider is added by implementing the two interfaces; the
// engine does not change.
//
// Ownership and threads: a factory is immutable and shared (std::shared_ptr<const ...>), copied
// into each holder and callable from any thread. A processor belongs to one playback graph from
// its configuration until the graph stops, and is called only on that graph's queue (never on
// a real-time thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Models/LiveError.h"

namespace marlo {

inline constexpr const char* kPitchShiftingUnavailable = "Pitch shifting is unavailable";

class LivePitchShiftProcessing {
 public:
  virtual ~LivePitchShiftProcessing() = default;

  // Published as the snapshot's pitch-shift provider.
  virtual std::string providerName() const = 0;
  // Latency in output frames; published as frames / output rate x 1000 ms.
  virtual std::uint32_t latencyFrames() const = 0;

  // Sets the shift in semitones. An error reaches the engine as a pitch-processing failure.
  [[nodiscard]] virtual std::optional<LiveEngineError> setSemitones(std::int64_t semitones) = 0;
  // Drops internal audio state (on playback activation and stop). Cannot fail.
  virtual void reset() = 0;
  // Shifts one mixed buffer: reads `left` and `right` and writes as many frames into `outLeft`
  // and `outRight` (all four the same length; outputs do not alias inputs). An error reaches
  // the engine as a pitch-processing failure.
  [[nodiscard]] virtual std::optional<LiveEngineError> process(std::span<const float> left,
                                                               std::span<const float> right,
                                                               std::span<float> outLeft,
                                                               std::span<float> outRight) = 0;
};

class LivePitchShiftProviderFactory {
 public:
  virtual ~LivePitchShiftProviderFactory() = default;

  // Whether makeProcessor() can make a processor. Read once by the engine.
  virtual bool isAvailable() const = 0;
  // A processor for a graph playing at `outputSampleRate`; null when unavailable.
  virtual std::unique_ptr<LivePitchShiftProcessing> makeProcessor(double outputSampleRate) const = 0;
};

using LivePitchShiftProviderFactoryRef = std::shared_ptr<const LivePitchShiftProviderFactory>;

// The shipped factory: unavailable, makes no processor.
class UnavailableLivePitchShiftProviderFactory final : public LivePitchShiftProviderFactory {
 public:
  bool isAvailable() const override { return isAvailable_; }
  std::unique_ptr<LivePitchShiftProcessing> makeProcessor(double) const override { return nullptr; }

 private:
  bool isAvailable_ = false;
};

struct LivePitchShiftProviders {
  LivePitchShiftProviders() = delete;
  // The running system's factory, made once on first use and never changed: an
  // UnavailableLivePitchShiftProviderFactory.
  static const LivePitchShiftProviderFactoryRef& active();
};

}  // namespace marlo
