// Feeds planar float audio through a SeparatorCore and collects what comes out.
#pragma once

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "separator_core.h"

namespace svtest {

// Planar signal: channel c holds frames samples.
struct Signal {
  // All channels are expected to have the same length, because frames() measures channel 0 only. A
  // signal without channels counts as zero frames.
  std::vector<std::vector<float>> ch;
  std::size_t frames() const { return ch.empty() ? 0 : ch[0].size(); }
};

// One generator fills channel after channel, so with the same seed and frame count channel 0 is
// the same whether one or two channels are asked for.
inline Signal randomSignal(unsigned channels, std::size_t frames, unsigned seed, float amplitude = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  Signal s;
  s.ch.assign(channels, std::vector<float>(frames));
  for (auto& c : s.ch)
    for (auto& x : c) x = dist(rng);
  return s;
}

// Output collected per stem and channel (planar float output only).
struct Collected {
  std::vector<std::vector<std::vector<float>>> stem;  // [stem][channel][frame]
  std::vector<unsigned> perCall;
  bool failed = false;

  Collected(unsigned stems, unsigned channels) : stem(stems, std::vector<std::vector<float>>(channels)) {}
  // The pointers in outputs run stem by stem: with 2 channels, stem 1 channel 0 is outputs[2]. A
  // call that yields 0 frames still gets its entry in perCall.
  void take(void** outputs, unsigned n) {
    perCall.push_back(n);
    for (std::size_t s = 0; s < stem.size(); ++s)
      for (std::size_t c = 0; c < stem[s].size(); ++c) {
        const float* p = static_cast<const float*>(outputs[s * stem[s].size() + c]);
        stem[s][c].insert(stem[s][c].end(), p, p + n);
      }
  }
};

// Streams `in` in calls whose sizes come from nextSize(framesNeeded) (clamped to what is left),
// then flushes when asked.
inline Collected stream(sv::SeparatorCore& core, Signal& in, const std::function<unsigned(unsigned)>& nextSize,
                        bool flush = true) {
  const unsigned channels = core.info().numChannels;
  Collected out(core.stems(), channels);
  std::size_t p = 0;
  while (p < in.frames()) {
    // nextSize must return at least 1: a size of 0 leaves p where it is and the loop never ends.
    // needed() below turns a 0 into 1 for this purpose.
    unsigned n = nextSize(core.framesNeeded());
    n = static_cast<unsigned>(std::min<std::size_t>(n, in.frames() - p));
    std::vector<void*> inputs(channels);
    for (unsigned c = 0; c < channels; ++c) inputs[c] = in.ch[c].data() + p;
    void** outputs = nullptr;
    const unsigned got = core.process(inputs.data(), n, &outputs);
    if (got == sv::kProcessError) {
      // What earlier calls delivered is kept, and the core is not flushed after an error.
      out.failed = true;
      return out;
    }
    out.take(outputs, got);
    p += n;
  }
  if (flush) {
    void** outputs = nullptr;
    // Null input with 0 frames is the flush call. Its frames become the last perCall entry.
    const unsigned got = core.process(nullptr, 0, &outputs);
    if (got == sv::kProcessError) out.failed = true;
    else out.take(outputs, got);
  }
  return out;
}

inline unsigned needed(unsigned n) { return n ? n : 1; }

// Only the common length is compared, so callers check sizes themselves; an empty vector gives 0.
inline float maxError(const std::vector<float>& got, const std::vector<float>& want, float gain = 1.0f) {
  float e = 0;
  const std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n; ++i) e = std::max(e, std::fabs(got[i] - gain * want[i]));
  return e;
}

}  // namespace svtest
