// An available pitch-shift provider for tests: the factory makes processors that pass the audio
// through unchanged and record every call, and can be told to fail. Use it where the shipped
// factory (unavailable) cannot reach a path: the key-shift clamp, the route rebuild on turning
// the shift on or off, processor errors.
//
// The record is shared by the factory and every processor it makes and is guarded by a mutex,
// so a test can read it while a playback queue calls the processor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Audio/LivePitchShift.h"

namespace marlo::fakes {

class FakePitchShiftRecord {
 public:
  struct Calls {
    std::vector<double> madeForRates;    // makeProcessor() calls that made a processor
    std::vector<std::int64_t> semitones; // setSemitones() arguments, failed ones included
    int resets = 0;
    int processedBuffers = 0;            // process() calls, failed ones included
    std::uint64_t processedFrames = 0;
  };

  Calls calls() const;
  // The next setSemitones() / process() call returns this error (once).
  void failNextSetSemitones(LiveEngineError error);
  void failNextProcess(LiveEngineError error);

 private:
  friend class FakeLivePitchShiftProcessor;
  friend class FakeLivePitchShiftProviderFactory;
  mutable std::mutex mutex_;
  Calls calls_;
  std::optional<LiveEngineError> setSemitonesFailure_;
  std::optional<LiveEngineError> processFailure_;
};

class FakeLivePitchShiftProcessor final : public LivePitchShiftProcessing {
 public:
  FakeLivePitchShiftProcessor(std::shared_ptr<FakePitchShiftRecord> record, std::string name, std::uint32_t latencyFrames)
      : record_(std::move(record)), name_(std::move(name)), latencyFrames_(latencyFrames) {}

  std::string providerName() const override { return name_; }
  std::uint32_t latencyFrames() const override { return latencyFrames_; }
  std::optional<LiveEngineError> setSemitones(std::int64_t semitones) override;
  void reset() override;
  // Copies the input to the output.
  std::optional<LiveEngineError> process(std::span<const float> left, std::span<const float> right,
                                         std::span<float> outLeft, std::span<float> outRight) override;

 private:
  std::shared_ptr<FakePitchShiftRecord> record_;
  std::string name_;
  std::uint32_t latencyFrames_;
};

class FakeLivePitchShiftProviderFactory final : public LivePitchShiftProviderFactory {
 public:
  struct Options {
    bool available = true;
    std::string providerName = "Fake Pitch Shift";
    std::uint32_t latencyFrames = 480;
  };
  FakeLivePitchShiftProviderFactory() : FakeLivePitchShiftProviderFactory(Options{}) {}
  explicit FakeLivePitchShiftProviderFactory(Options options);

  bool isAvailable() const override { return options_.available; }
  std::unique_ptr<LivePitchShiftProcessing> makeProcessor(double outputSampleRate) const override;

  const std::shared_ptr<FakePitchShiftRecord>& record() const { return record_; }

 private:
  Options options_;
  std::shared_ptr<FakePitchShiftRecord> record_ = std::make_shared<FakePitchShiftRecord>();
};

}  // namespace marlo::fakes
