// Cost of opening a model container (decryption and parsing) at the development models' sizes.
#include <benchmark/benchmark.h>

#include "container_writer.h"
#include "model_container.h"

namespace {

void BM_LoadContainer(benchmark::State& state) {
  // The argument counts MiB: 12 gives 12 << 20 = 12,582,912 payload bytes. The container is built
  // once, outside the timed loop.
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)) << 20, 0x42);
  auto container = sv::tools::makeContainer(
      R"({"numChannels":2,"chunkSize":15360,"samplerate":44100,"stftFrames":16,"stemNames":["vocals"]})", payload,
      nullptr, nullptr);
  for (auto _ : state) {
    // Each pass loads into a new object, so its construction and destruction are part of the
    // measured time.
    sv::ModelContainer out;
    const char* e = sv::loadModelContainer(container.data(), container.size(), out);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(container.size()));
}
BENCHMARK(BM_LoadContainer)->Arg(12)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
