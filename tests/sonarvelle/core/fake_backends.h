// Fake inference backends and small model descriptions for driving SeparatorCore directly.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "half_float.h"
#include "separator_core.h"

namespace svtest {

struct ModelSpec {
  unsigned channels = 2, stems = 1, chunk = 1024, frames = 9, bins = 257, samplerate = 44100;
  unsigned memoryStateSize = 0;
  bool fp16 = false, complexdim = false, normalized = false;
};

inline sv::ModelInfo makeInfo(const ModelSpec& s) {
  sv::ModelInfo info;
  static const char* names[] = {"vocals", "drums", "bass", "other", "piano", "guitar"};
  info.numChannels = s.channels;
  info.stemCount = s.stems;
  for (unsigned i = 0; i < s.stems; ++i) info.stemNames[i] = i < 6 ? names[i] : "stem" + std::to_string(i);
  info.chunkSize = s.chunk;
  info.overlapLen = s.chunk >> 4;
  info.samplerate = s.samplerate;
  info.memoryStateSize = s.memoryStateSize;
  info.inputShape = {1, 2 * s.channels, s.frames, s.bins};
  info.outputShape = {s.stems, 2 * s.channels, s.frames, s.bins};
  info.fp16 = s.fp16;
  info.complexdim = s.complexdim;
  info.normalized = s.normalized;
  return info;
}

// Reconstructed channel o gets gains[o / C] times input channel o % C, spectrum for spectrum,
// so stem k comes out as gains[k] times the mixture. Records the memory state it reads (a
// counter) and writes that counter plus one; can be told to fail the next runs or one given run.
class GainBackend final : public sv::InferenceBackend {
public:
  GainBackend(const sv::ModelInfo& info, bool cpu, std::vector<float> gains)
      : gains_(std::move(gains)), channels_(info.numChannels), fp16_(info.fp16),
        inCount_(info.inputElementCount()), outCount_(info.outputElementCount()) {
    const unsigned b = info.numBins() & ~1u;
    block_ = std::size_t{2} * info.stftFrames() * (cpu ? b : b + 1);
    reconstructed_ = ((cpu && info.stemCount >= 2) ? info.stemCount - 1 : info.stemCount) * channels_;
    name = cpu ? "Sonarvelle CPU" : "Fake gain";
    in_.resize(inCount_);
    out_.resize(outCount_);
    memorySeen.reserve(4096);  // run() allocates nothing
  }

  const char* run(const void* input, void* output, const void* memoryIn, void* memoryOut) override {
    if (inside_.exchange(true)) concurrentEntries.fetch_add(1);
    const int run = runs.fetch_add(1) + 1;
    std::uint32_t counter = 0;
    if (memoryIn) {
      std::memcpy(&counter, memoryIn, 4);
      memorySeen.push_back(counter);
    }
    if (failures > 0 || run == failRun) {
      if (failures > 0) --failures;
      inside_ = false;
      return "fake backend failure";
    }
    if (memoryOut) {
      ++counter;
      std::memcpy(memoryOut, &counter, 4);
    }
    std::vector<float>& in = in_;
    std::vector<float>& out = out_;
    std::fill(out.begin(), out.end(), garbage);
    if (fp16_) sv::halfToFloat(static_cast<const std::uint16_t*>(input), in.data(), inCount_);
    else std::memcpy(in.data(), input, inCount_ * sizeof(float));
    if (garbage == 0.0f) {  // NaN compares unequal too
      for (unsigned o = 0; o < reconstructed_; ++o)
        for (std::size_t i = 0; i < block_; ++i)
          out[o * block_ + i] = gains_[o / channels_] * in[(o % channels_) * block_ + i];
    }
    if (fp16_) sv::floatToHalf(out.data(), static_cast<std::uint16_t*>(output), outCount_);
    else std::memcpy(output, out.data(), outCount_ * sizeof(float));
    inside_ = false;
    return nullptr;
  }

  int failures = 0;     // the next runs that fail
  int failRun = 0;      // this run (1-based, counted in runs) fails too
  float garbage = 0.0f;  // non-zero (or NaN): every output value is this instead of the gains
  std::vector<std::uint32_t> memorySeen;
  std::atomic<int> runs{0};
  std::atomic<int> concurrentEntries{0};

private:
  std::vector<float> gains_;
  unsigned channels_, reconstructed_;
  bool fp16_;
  std::size_t inCount_, outCount_, block_;
  std::vector<float> in_, out_;
  std::atomic<bool> inside_{false};
};

struct Built {
  std::unique_ptr<sv::SeparatorCore> core;
  GainBackend* backend = nullptr;  // owned by the core's shared model
  const char* error = nullptr;
};

inline Built makeCore(const ModelSpec& geometry, std::vector<float> gains, unsigned options, unsigned inputRate = 0,
                      bool cpu = false) {
  auto model = std::make_shared<sv::SharedModel>();
  model->info = makeInfo(geometry);
  auto backend = std::make_unique<GainBackend>(model->info, cpu, std::move(gains));
  Built b;
  b.backend = backend.get();
  model->backend = std::move(backend);
  model->cpuBackend = cpu;
  sv::AlignedBuffer<std::uint8_t> memory;
  if (geometry.memoryStateSize) memory.allocate(2 * std::size_t{geometry.memoryStateSize});
  b.core = sv::SeparatorCore::create(model, inputRate, options, std::move(memory), nullptr, 0, &b.error);
  return b;
}

}  // namespace svtest
