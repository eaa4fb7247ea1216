// Cost of the five-stem mixdown per output frame: LiveStemMixer::mix over a chunk of the live
// engine's block size (4,096 stereo frames of five stem planes) into two channel arrays, as the
// playback queue does once per accepted chunk. "Steady" mixes with constant gains; "Ramping"
// runs the per-frame gain step on every frame (a ramp longer than the chunk). The per_frame
// counter (CPU seconds per mixed frame) is the figure to compare with a frame's audio time
// (22.7 us at 44.1 kHz).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Audio/LiveStemMixer.h"

namespace {

constexpr std::uint32_t kFrames = 4096;

marlo::LiveNativeStemChunk chunk() {
  auto samples = std::make_shared<std::vector<float>>(std::size_t{kFrames} * marlo::kLiveNativeStemCount * 2);
  for (std::size_t i = 0; i < samples->size(); ++i) (*samples)[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  return marlo::LiveNativeStemChunk{1, 0, kFrames, 44100, 2, std::move(samples), kFrames, 0};
}

void run(benchmark::State& state, bool ramping) {
  const marlo::LiveNativeStemChunk c = chunk();
  std::vector<float> left(kFrames), right(kFrames);
  marlo::LiveStemMixer mixer;
  mixer.setGains({1.0f, 0.5f, 0.25f, 0.0f, 0.75f});
  for (auto _ : state) {
    if (ramping) {
      mixer.targetGains = mixer.currentGains == mixer.targetGains ? marlo::LiveStemMixer::Gains{0.2f, 0.9f, 1.0f, 0.0f, 0.1f}
                                                                  : mixer.targetGains;
      mixer.rampFramesRemaining = 2 * kFrames;
    }
    mixer.mix(c, left.data(), right.data());
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
  // Seconds per frame (printed with an SI prefix, "3.7ns" say).
  state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StemMixdown4096Steady(benchmark::State& state) { run(state, false); }
void BM_StemMixdown4096Ramping(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_StemMixdown4096Steady);
BENCHMARK(BM_StemMixdown4096Ramping);

}  // namespace

BENCHMARK_MAIN();
