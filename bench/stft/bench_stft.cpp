// Cost of one chunk's forward and inverse block transforms, single thread: stereo, four stems,
// 2049 bins, STFT hop 1024 (chunk = 1024 x (stftFrames - 1)), as the development models.
//   nyquist=1: R = 8 reconstructed channels with the Nyquist bin (a CoreML model)
//   nyquist=0: R = 6 without it, plus the mixture residual (the CPU engine's four-stem model)
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "stft.h"

namespace {

void BM_ChunkForwardInverse(benchmark::State& state) {
  const unsigned frames = static_cast<unsigned>(state.range(0));
  const bool nyquist = state.range(1) != 0;
  const unsigned chunk = 1024 * (frames - 1), channels = 2, numBins = 2049, b = 2048;
  const unsigned reconstructed = nyquist ? 8 : 6;
  sv::BlockStft stft(chunk, channels, frames, numBins, false);
  sv::BlockIstft istft(chunk, channels, reconstructed, nullptr, 0, frames, numBins, false);
  if (!stft.ok() || !istft.ok()) {
    state.SkipWithError("transform construction failed");
    return;
  }
  const std::size_t width = nyquist ? b + 1 : b;
  std::vector<float> input(std::size_t{channels} * chunk), inTensor(channels * 2 * frames * width),
      outTensor(reconstructed * 2 * frames * width), stems((reconstructed + channels) * std::size_t{chunk});
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (auto& x : input) x = dist(rng);
  for (auto& x : outTensor) x = dist(rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(stft.forward(input.data(), inTensor.data(), nyquist, false));
    istft.inverse(outTensor.data(), nyquist ? nullptr : input.data(), -1, stems.data(), nyquist, false,
                  inTensor.data());
    benchmark::ClobberMemory();
  }
  const double ffts = double(channels + reconstructed) * frames;
  state.counters["ffts_per_chunk"] = ffts;
  // Seconds per transform of one frame (FFT, windowing and tensor layout), printed with an SI prefix.
  state.counters["time_per_fft"] =
      benchmark::Counter(ffts, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ChunkForwardInverse)
    ->ArgNames({"stftFrames", "nyquist"})
    ->Args({16, 1})
    ->Args({16, 0})
    ->Args({128, 1})
    ->Args({128, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
