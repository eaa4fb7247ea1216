// CPU engine benchmark: ms per chunk and GFLOP/s over frames x heads x threads, beside the
// machine's FP32 AVX2 FMA peak measured in the same run, and where the time goes per level
// and per kernel.
//
//   sv-bench-cpu                          the whole matrix, then the breakdown
//   sv-bench-cpu --frames 128 --heads 3 --threads 1 [--runs 5] [--layers FILE] [--breakdown]
//                                         one configuration (used by peer_ratio.sh)
//   sv-bench-cpu --separator-rss MODEL.crypt
//                                         resident size of a loaded separator after warm-up
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aligned_buffer.h"
#include "cpu/cpu_backend.h"
#include "cpu/network.h"
#include "layer_file_writer.h"
#include "sonarvelle/SonarvelleSeparator.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One core's FP32 peak: 12 independent FMA chains of 8 lanes (enough to cover the latency of
// two FMA pipes), best of 5.
double fmaPeakGflops() {
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    // Named accumulators: an array would be kept in memory and time store forwarding instead.
    const __m256 m = _mm256_set1_ps(0.999999f), a = _mm256_set1_ps(1e-7f);
    // The start values differ so that the chains stay twelve separate computations; equal ones
    // could be merged into one.
    __m256 c0 = _mm256_set1_ps(0.f), c1 = _mm256_set1_ps(.1f), c2 = _mm256_set1_ps(.2f), c3 = _mm256_set1_ps(.3f),
           c4 = _mm256_set1_ps(.4f), c5 = _mm256_set1_ps(.5f), c6 = _mm256_set1_ps(.6f), c7 = _mm256_set1_ps(.7f),
           c8 = _mm256_set1_ps(.8f), c9 = _mm256_set1_ps(.9f), c10 = _mm256_set1_ps(1.f), c11 = _mm256_set1_ps(1.1f);
    const long iters = 20'000'000;
    const auto t0 = Clock::now();
    for (long k = 0; k < iters; ++k) {
      c0 = _mm256_fmadd_ps(c0, m, a);
      c1 = _mm256_fmadd_ps(c1, m, a);
      c2 = _mm256_fmadd_ps(c2, m, a);
      c3 = _mm256_fmadd_ps(c3, m, a);
      c4 = _mm256_fmadd_ps(c4, m, a);
      c5 = _mm256_fmadd_ps(c5, m, a);
      c6 = _mm256_fmadd_ps(c6, m, a);
      c7 = _mm256_fmadd_ps(c7, m, a);
      c8 = _mm256_fmadd_ps(c8, m, a);
      c9 = _mm256_fmadd_ps(c9, m, a);
      c10 = _mm256_fmadd_ps(c10, m, a);
      c11 = _mm256_fmadd_ps(c11, m, a);
      // The empty asm claims to read and change c0 to c5 in registers on each pass. The other six
      // are kept alive by the sum after the loop.
      __asm__ volatile("" : "+x"(c0), "+x"(c1), "+x"(c2), "+x"(c3), "+x"(c4), "+x"(c5));  // keep the chains
    }
    const double s = since(t0);
    float sink = 0;
    for (auto v : {c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11}) sink += _mm256_cvtss_f32(v);
    // The comparison makes the result observable; without a use of sink the compiler could drop
    // the FMA work.
    if (sink == 12345.f) std::puts("");
    // Each pass does 12 FMAs of 8 lanes at 2 FLOPs, hence 12 * 16 = 192 FLOPs. The 20 million
    // passes are 3.84 GFLOP, so a repetition of 0.04 s scores 96 GFLOP/s.
    best = std::max(best, static_cast<double>(iters) * 12 * 16 / s / 1e9);
  }
  return best;
}

// The same loop on n threads at once: what the machine gives n threads right now (a shared or
// loaded machine, or vCPUs that are hyperthread siblings, give less than n x the single core).
double fmaPeakGflopsThreads(unsigned n) {
  // Each thread writes its own element, and the sum is taken after all joins, so no lock is
  // needed.
  std::vector<double> each(n);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&each, i] { each[i] = fmaPeakGflops(); });
  for (auto& t : threads) t.join();
  double sum = 0;
  for (double g : each) sum += g;
  return sum;
}

// Channel count at level l: 48, 72, 96, 120 and 144 for levels 0 to 4.
unsigned channels(unsigned l) { return 48 + 24 * l; }

// FLOPs of one run (2 per multiply-add), from the network's shapes.
double networkFlops(const sv::tools::cpumodel::NetSpec& net, unsigned frames) {
  // Cost of one unit at level l, where both axes have been halved l times. Level 0 with 16 frames
  // and 48 channels in and out gives 2 * 512 * 16 * (23,040 + 20,736 + 12,288), about 0.92 GFLOP.
  // The shift truncates, so frames should be a multiple of 16 for exact sizes down to level 4.
  auto unit = [&](unsigned l, unsigned cin, unsigned c1) {
    const double F = 512 >> l, T = frames >> l;
    return 2 * F * T * (10.0 * cin * c1 + 9.0 * c1 * c1 + F / 2 * c1);
  };
  double flops = 2.0 * 512 * frames * 48 * 16;  // input projection
  for (unsigned l = 0; l < 4; ++l) {
    flops += net.encoderUnits[l] * unit(l, channels(l), channels(l));
    // The step to the next level is counted at its halved output size: from level 0 with 16
    // frames, 256 x 8 positions going from 48 to 72 channels.
    flops += 2.0 * (256 >> l) * (frames >> (l + 1)) * channels(l + 1) * channels(l) * 4;
  }
  flops += net.bottleneckUnits * unit(4, channels(4), channels(4));
  const unsigned stems = net.heads == 3 ? 3 : 1;
  double head = 2.0 * 512 * frames * 48 * 16;  // mask projection
  for (unsigned j = 0; j < 4; ++j) {
    // Heads run from the deepest level up, so j = 0 is level 3 and headUnits is indexed in that
    // order, unlike encoderUnits.
    const unsigned k = 3 - j;
    head += 2.0 * (512 >> (k + 1)) * (frames >> (k + 1)) * channels(k + 1) * channels(k) * 4;
    // The first unit of a level takes twice the channels (240 in, 120 out at level 3) and the
    // others take the plain count. The formula therefore expects at least one unit per level.
    head += unit(k, 2 * channels(k), channels(k)) + (net.headUnits[j] - 1) * unit(k, channels(k), channels(k));
  }
  return flops + net.heads * head + stems * 12.0 * frames * 2048;
}

// Sums wall time per stage and level, over as many runs as the probe stays attached. There is one
// start time and one current key, so begin and end must come in pairs without nesting, and
// unitPart must fall between them to reach the right slot.
struct Breakdown : sv::cpu::CpuProbe {
  struct Slot {
    double stage = 0, parts[4] = {0, 0, 0, 0};
  };
  // Ordered by stage name and then level, so the printed table is not in execution order.
  std::map<std::pair<std::string, int>, Slot> slots;
  std::pair<std::string, int> current;
  Clock::time_point t0;
  void begin(const char* stage, int level) override {
    current = {stage, level};
    // Read last, so that building the key is not charged to the stage.
    t0 = Clock::now();
  }
  void end() override { slots[current].stage += since(t0); }
  // part indexes the four columns shortcut, convA, freq and convB, so it must be 0 to 3.
  void unitPart(int part, double s) override { slots[current].parts[part] += s; }
};

struct Result {
  double medianMs, minMs;
};

// Times runs calls after one untimed call. runs must be at least 1, since the median and minimum
// are read from the sorted list.
Result measure(sv::CpuBackend& b, unsigned frames, int runs) {
  sv::AlignedBuffer<float> in, out;
  in.allocate(4ull * frames * 2048);
  out.allocate(3 * 4ull * frames * 2048);
  // A fixed pseudo-random pattern from -0.5 to 0.499, the same in every call: i = 0 gives -0.5 and
  // i = 1 gives 0.261.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.f - 0.5f;
  b.run(in.data(), out.data(), nullptr, nullptr);  // warm-up: first touch of every buffer
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    b.run(in.data(), out.data(), nullptr, nullptr);
    ms.push_back(since(t0) * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  // For an even count this is the upper of the two middle values; with one run, median and minimum
  // are the same.
  return {ms[ms.size() / 2], ms.front()};
}

// Without a path the layers are generated from net. With one, the file's bytes are returned
// unchecked, and a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> layers(const sv::tools::cpumodel::NetSpec& net, const char* path) {
  if (!path) return sv::tools::cpumodel::writeLayerFile(net);
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Ends the process on a load error, so callers get a usable backend or do not continue. The
// backend receives a raw pointer into b, and callers declare b first so that it outlives the
// backend.
std::unique_ptr<sv::CpuBackend> load(const std::vector<std::uint8_t>& b, unsigned frames, unsigned heads,
                                     unsigned threads) {
  auto backend = std::make_unique<sv::CpuBackend>(b.data(), static_cast<std::uint32_t>(b.size()),
                                                  std::array<unsigned, 4>{1, 4, frames, 2049},
                                                  std::array<unsigned, 4>{heads == 3 ? 4u : 1u, 4, frames, 2049},
                                                  false, threads);
  if (backend->error) {
    std::fprintf(stderr, "load failed: %s\n", backend->error);
    std::exit(1);
  }
  return backend;
}

void printBreakdown(sv::CpuBackend& b, unsigned frames, unsigned threads) {
  Breakdown probe;
  b.network()->setProbe(&probe);
  const auto r = measure(b, frames, 1);
  // Detach before probe goes out of scope, or the network would be left with a dangling pointer.
  b.network()->setProbe(nullptr);
  std::printf("\nwhere the time goes: frames %u, threads %u (one run of %.1f ms incl. probe overhead; unit parts are\n"
              "the calling thread's own compute, without barrier waits)\n",
              frames, threads, r.medianMs);
  std::printf("%-16s %5s %10s %10s %10s %10s %10s\n", "stage", "level", "wall ms", "shortcut", "convA", "freq",
              "convB");
  // The probe saw two runs (warm-up and the measured one).
  for (const auto& [key, s] : probe.slots) {
    // Halving gives the mean of the two runs, warm-up included, while the heading shows the second
    // run alone, so the rows need not add up to it.
    std::printf("%-16s %5d %10.2f", key.first.c_str(), key.second, s.stage * 1e3 / 2);
    if (key.first == "units")
      for (double p : s.parts) std::printf(" %10.2f", p * 1e3 / 2);
    std::printf("\n");
  }
}

// VmRSS of this process in MiB.
double residentMiB() {
  // The kernel reports the value in kB, so "VmRSS: 10240 kB" becomes 10.0. Parsing starts after
  // the six characters of the label and stops at the unit. A missing line gives 0.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// A separator as the library's users make it, from a model container, warmed up by two chunks.
int separatorRss(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> model{std::istreambuf_iterator<char>(f), {}};
  if (model.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  // Taken after the model file is in memory, so the file's own bytes are not charged to the
  // separator.
  const double before = residentMiB();
  auto* s = new SonarvelleSeparator(model.data(), static_cast<unsigned>(model.size()), 44100,
                                    kOptionInterleavedInput | kOptionInterleavedOutput, -1);
  if (s->getInitializationError()) {
    std::fprintf(stderr, "separator: %s\n", s->getInitializationError());
    return 1;
  }
  const double loaded = residentMiB();
  const unsigned n = s->getFramesNeeded();
  // Interleaved stereo: one buffer of 2 * n floats, hence a single input pointer. It is allocated
  // after the loaded reading, so it counts in the warm one.
  std::vector<float> in(2ull * n);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
  void* inputs[1] = {in.data()};
  void** outputs = nullptr;
  for (int i = 0; i < 2; ++i) s->process(inputs, n, &outputs);
  // Read while the separator still exists, so memory it first touched during processing is
  // included.
  const double warm = residentMiB();
  std::printf("separator stems=%u backend=\"%s\" rss_before_mib=%.1f rss_loaded_mib=%.1f rss_warm_mib=%.1f "
              "separator_mib=%.1f\n",
              s->getNumberOfStems(), s->getBackendName(), before, loaded, warm, warm - before);
  delete s;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // frames = 0 selects the whole matrix, where --heads, --threads, --layers and --breakdown have
  // no effect; --runs still applies. threads = 0 means all logical processors.
  unsigned frames = 0, heads = 3, threads = 0;
  int runs = 0;
  const char* path = nullptr;
  bool breakdown = false;
  for (int i = 1; i < argc; ++i) {
    // An option that lacks its value matches no branch and ends in the usage message with exit
    // code 2.
    const bool more = i + 1 < argc;
    if (!std::strcmp(argv[i], "--frames") && more) frames = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--heads") && more) heads = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--threads") && more) threads = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--runs") && more) runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--layers") && more) path = argv[++i];
    else if (!std::strcmp(argv[i], "--breakdown")) breakdown = true;
    else if (!std::strcmp(argv[i], "--separator-rss") && more) return separatorRss(argv[++i]);
    else {
      std::fprintf(stderr, "usage: sv-bench-cpu [--frames N --heads H --threads N [--runs R] [--layers FILE] [--breakdown]]\n"
                           "       sv-bench-cpu --separator-rss MODEL.crypt\n");
      return 2;
    }
  }
  const unsigned all = sv::cpu::logicalProcessors();
  if (frames) {  // one configuration, without the peak measurements (the peer script runs many)
    sv::tools::cpumodel::NetSpec net;
    net.heads = heads;
    const auto b = layers(net, path);
    const unsigned t = threads ? threads : all;
    auto backend = load(b, frames, heads, t);
    const auto r = measure(*backend, frames, runs ? runs : 5);
    // The count comes from net even when --layers supplies the bytes, so the rate is meaningful
    // just for a file with the same shapes.
    const double gf = networkFlops(net, frames) / 1e9;
    std::printf("engine kernels=%s frames=%u heads=%u threads=%u median_ms=%.1f min_ms=%.1f gflop=%.2f gflops=%.1f\n",
                backend->network()->kernels().name, frames, heads, t, r.medianMs, r.minMs, gf, gf / r.medianMs * 1e3);
    if (breakdown) printBreakdown(*backend, frames, t);
    return 0;
  }
  const double peak = fmaPeakGflops();
  std::printf("AVX2 FP32 FMA peak: %.1f GFLOP/s per core (measured now); %u logical processors\n", peak, all);
  // What n threads get right now, for the scaling figures below.
  std::map<unsigned, double> peakOf{{1, peak}};
  // The matrix looks up 1, 2 and all threads in peakOf, so each needs an entry. The check skips a
  // repeat, as when all is 2.
  for (unsigned n : {2u, all}) {
    if (n <= 1 || peakOf.count(n)) continue;
    peakOf[n] = fmaPeakGflopsThreads(n);
    std::printf("AVX2 FP32 FMA peak of %u threads at once: %.1f GFLOP/s (%.1fx one core)\n", n, peakOf[n],
                peakOf[n] / peak);
  }

  std::printf("\n%6s %5s %7s %10s %10s %8s %10s %12s\n", "frames", "heads", "threads", "median ms", "min ms", "GFLOP",
              "GFLOP/s", "% of n-peak");
  for (unsigned f : {16u, 128u})
    for (unsigned h : {1u, 3u}) {
      sv::tools::cpumodel::NetSpec net;
      net.heads = h;
      const auto b = sv::tools::cpumodel::writeLayerFile(net);
      const double gf = networkFlops(net, f) / 1e9;
      for (unsigned t : {1u, 2u, all}) {
        // The thread count is a constructor argument, so each count needs a new backend; the layer
        // bytes are shared.
        auto backend = load(b, f, h, t);
        const auto r = measure(*backend, f, runs ? runs : (f == 16 ? 9 : 5));
        // GFLOP per millisecond times 1,000: 2 GFLOP in 50 ms is 40 GFLOP/s.
        const double gflops = gf / r.medianMs * 1e3;
        std::printf("%6u %5u %7u %10.1f %10.1f %8.2f %10.1f %11.0f%%\n", f, h, t, r.medianMs, r.minMs, gf, gflops,
                    gflops / peakOf[t] * 100);
        std::fflush(stdout);
      }
    }
  sv::tools::cpumodel::NetSpec net;
  const auto b = sv::tools::cpumodel::writeLayerFile(net);
  for (unsigned t : {1u, all}) {
    // load is told 3 heads while net keeps its default, so the two must agree.
    auto backend = load(b, 128, 3, t);
    printBreakdown(*backend, 128, t);
  }
  return 0;
}
