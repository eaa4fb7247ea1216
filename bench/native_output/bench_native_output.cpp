// Cost of one receiveWrite of the native stem output: a 4,096-frame block of five stereo stem
// planes (160 KiB), copied once, appended to the timeline (trimming its oldest chunk), handed to
// an event handler and reported. It runs on the session's inference thread once per separated
// window, so it must stay far below the window's audio time (4,096 frames at 44.1 kHz is
// 92.9 ms). "Unattached" leaves out the report; "Reported" sends it to a fake session.
#include <benchmark/benchmark.h>

#include <vector>

#include "Audio/LiveNativeStemOutput.h"
#include "FakeLiveSession.h"

namespace {

constexpr std::uint32_t kFrames = 4096;
constexpr std::uint32_t kRate = 44100;

void run(benchmark::State& state, bool attached) {
  marlo::LiveSessionCalls calls = fakelive::fakeLiveSessionCalls();
  marlo::LiveNativeStemOutput output;
  LiveSession* session = nullptr;
  if (attached) {
    const LiveSessionConfig config{"medium", 0, "/models/m.crypt", "chunk32X", kRate, 2, 512};
    session = calls.createCalibrated(&config, nullptr, 0);
    const LiveNativeStemOutputCallbacks callbacks = output.callbacks();
    calls.enableNativeStemOutput(session, &callbacks);
    output.attach(session, calls);
  } else {
    output.receiveReset(1, kRate, 2);
  }
  output.configureLeadFrames(8192);
  std::uint64_t events = 0;
  output.setHandlers([&](const marlo::LiveNativeStemEvent&) { ++events; }, [] {});
  const std::vector<float> planes(std::size_t{kFrames} * LIVE_STEM_SLOT_COUNT * 2, 0.25f);
  std::uint64_t start = 0;
  for (auto _ : state) {
    output.receiveWrite(1, start, kFrames, planes.data());
    start += kFrames;
  }
  benchmark::DoNotOptimize(events);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * planes.size() * sizeof(float)));
  if (session) calls.destroy(session);
}

void BM_ReceiveWrite4096FiveStemUnattached(benchmark::State& state) { run(state, false); }
void BM_ReceiveWrite4096FiveStemReported(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_ReceiveWrite4096FiveStemUnattached);
BENCHMARK(BM_ReceiveWrite4096FiveStemReported);

}  // namespace

BENCHMARK_MAIN();
