/*
 * Audio passes through unchanged while calls are logged in the record that a factory hands to its
 * processors. A test arms an error on that record; the next matching call takes it, returns it and
 * leaves later calls to succeed. The record's fields are touched only with its mutex held, but
 * samples are copied outside it.
 */
#include "Fakes/FakeLivePitchShift.h"

#include <algorithm>
#include <utility>

namespace marlo::fakes {

FakePitchShiftRecord::Calls FakePitchShiftRecord::calls() const {
  // The copy is made while the lock is held, so the caller gets a consistent snapshot that later
  // calls don't alter.
  std::lock_guard hold(mutex_);
  return calls_;
}

void FakePitchShiftRecord::failNextSetSemitones(LiveEngineError error) {
  std::lock_guard hold(mutex_);
  // Arming twice before a call keeps only the later error; failures are not queued.
  setSemitonesFailure_ = std::move(error);
}

void FakePitchShiftRecord::failNextProcess(LiveEngineError error) {
  std::lock_guard hold(mutex_);
  processFailure_ = std::move(error);
}

std::optional<LiveEngineError> FakeLivePitchShiftProcessor::setSemitones(std::int64_t semitones) {
  std::lock_guard hold(record_->mutex_);
  record_->calls_.semitones.push_back(semitones);
  return std::exchange(record_->setSemitonesFailure_, std::nullopt);
}

void FakeLivePitchShiftProcessor::reset() {
  std::lock_guard hold(record_->mutex_);
  ++record_->calls_.resets;
}

std::optional<LiveEngineError> FakeLivePitchShiftProcessor::process(std::span<const float> left,
                                                                    std::span<const float> right,
                                                                    std::span<float> outLeft,
                                                                    std::span<float> outRight) {
  {
    std::lock_guard hold(record_->mutex_);
    ++record_->calls_.processedBuffers;
    record_->calls_.processedFrames += left.size();
    // A failing call has already been counted, and it leaves both output spans untouched.
    if (auto failure = std::exchange(record_->processFailure_, std::nullopt)) return failure;
  }
  std::copy_n(left.begin(), std::min(left.size(), outLeft.size()), outLeft.begin());
  std::copy_n(right.begin(), std::min(right.size(), outRight.size()), outRight.begin());
  return std::nullopt;
}

FakeLivePitchShiftProviderFactory::FakeLivePitchShiftProviderFactory(Options options) : options_(std::move(options)) {}

std::unique_ptr<LivePitchShiftProcessing> FakeLivePitchShiftProviderFactory::makeProcessor(double outputSampleRate) const {
  // A refused request returns before the lock, so its rate is never recorded.
  if (!options_.available) return nullptr;
  {
    std::lock_guard hold(record_->mutex_);
    record_->calls_.madeForRates.push_back(outputSampleRate);
  }
  return std::make_unique<FakeLivePitchShiftProcessor>(record_, options_.providerName, options_.latencyFrames);
}

}  // namespace marlo::fakes
