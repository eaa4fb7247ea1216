// Cost of the real-time core's hot paths at the sizes the live engine uses: one capture-ring
// write (on the audio thread) and read, one timeline capture, one window pop, one monitor record.
// The capture path must stay far below the audio time of its buffer (4,096 frames at 44.1 kHz is
// 92.9 ms; 512 frames is 11.6 ms).
#include <MarloLiveCore.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_CaptureRingWriteRead(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  MacCaptureRing* ring = mac_capture_ring_create(128, 4096, 2);
  mac_capture_ring_start(ring);
  std::vector<float> chunk(std::size_t{frames} * 2, 0.25f);
  std::vector<float> out(std::size_t{4096} * 2);
  uint32_t got = 0;
  uint64_t host_time = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mac_capture_ring_write(ring, chunk.data(), frames, 1));
    benchmark::DoNotOptimize(mac_capture_ring_read(ring, out.data(), 4096, &got, &host_time));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
  mac_capture_ring_destroy(ring);
}
BENCHMARK(BM_CaptureRingWriteRead)->Arg(512)->Arg(4096);

// The session's core at 44.1 kHz: capacity max(quantum + 786,432, 2 x rate).
LiveCore* session_sized_core(uint32_t window) {
  const LiveConfig config{44100, 2, 5, 512 + 786432, window, 8192, 512};
  return live_core_create(&config);
}

void BM_TimelineCapture(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  LiveCore* core = session_sized_core(4096);
  std::vector<float> block(std::size_t{frames} * 2, 0.25f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(live_core_capture_interleaved_at_time_ns(core, block.data(), frames, 1));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
  live_core_destroy(core);
}
BENCHMARK(BM_TimelineCapture)->Arg(512)->Arg(4096);

void BM_TimelinePopWindow(benchmark::State& state) {
  const auto window = static_cast<uint32_t>(state.range(0));
  LiveCore* core = session_sized_core(window);
  std::vector<float> block(std::size_t{window} * 2, 0.25f);
  std::vector<float> out(std::size_t{window} * 2);
  uint64_t start = 0;
  uint32_t disc = 0;
  for (auto _ : state) {
    state.PauseTiming();
    live_core_capture_interleaved_at_time_ns(core, block.data(), window, 1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(live_core_pop_input_window(core, out.data(), window, &start, &disc));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * window);
  live_core_destroy(core);
}
BENCHMARK(BM_TimelinePopWindow)->Arg(4096)->Arg(16384);

void BM_MonitorRecordAndSnapshot(benchmark::State& state) {
  LivePerformanceMonitor* monitor = live_performance_monitor_create(nullptr);
  double ms = 1.0;
  for (auto _ : state) {
    live_performance_monitor_record(monitor, ms, 44100, 4096);
    ms = ms < 90.0 ? ms + 0.7 : 1.0;
    if (state.range(0) != 0) benchmark::DoNotOptimize(live_performance_monitor_snapshot(monitor));
  }
  live_performance_monitor_destroy(monitor);
}
BENCHMARK(BM_MonitorRecordAndSnapshot)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
