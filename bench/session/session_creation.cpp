// Time from the muting snapshot to live, below the engine: the engine mutes, then creates the
// live session (model load, then calibration in each chunk mode from chunk64X toward
// chunkNormal until one sustains real time), and goes live once the session is created and
// its first output is queued. Session creation is what dominates that interval, so this
// creates sessions over the development models, the way the engine does, and prints the
// median, fastest and slowest creation time with the chunk mode the session started in.
//
//   live-bench-session-creation [--runs N] [--rate HZ] [model.crypt[:type] ...]
//
// The separator computes on as many threads as the process may run on (at most 8): pin it with
// taskset to choose. Without model arguments it reads "vocals16cm17.crypt" (karaoke, type 1)
// and "4stems128cm17.crypt" (four stems, type 0) from $SONARVELLE_SDK_ROOT/models, or from the
// build's development models.
#include <MarloLiveCore.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_models.h"

namespace {

using benchmodels::Model;

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void measure(const Model& model, unsigned rate, int runs) {
  std::vector<double> seconds;
  std::string mode, error;
  double warmup_s = 0.0;
  for (int run = 0; run < runs; ++run) {
    const LiveSessionConfig config{"bench", model.type, model.path.c_str(), nullptr, rate, 2, 512};
    char message[2048] = {};
    const auto t0 = std::chrono::steady_clock::now();
    LiveSession* session = live_session_create_calibrated(&config, message, sizeof message);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (session == nullptr) {
      error = message;
      continue;
    }
    const LiveSessionSnapshot snapshot = live_session_snapshot(session);
    mode = snapshot.chunk_mode;
    warmup_s = snapshot.warmup_ms / 1000.0;
    live_session_destroy(session);
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds.size() % 2 == 1
                            ? seconds[seconds.size() / 2]
                            : (seconds[seconds.size() / 2 - 1] + seconds[seconds.size() / 2]) / 2;
  std::printf("  %-22s %7d %5d %9.1f %9.1f %9.1f %10.1f  %s\n", base_name(model.path).c_str(),
              affinity_cpus(), runs, median, seconds.front(), seconds.back(), warmup_s,
              error.empty() ? mode.c_str() : ("failed: " + error).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned rate = 44100;
  int runs = 3;
  std::vector<Model> models;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      rate = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      models.push_back(benchmodels::parseModel(argv[i]));
    }
  }
  if (models.empty()) {
    models = benchmodels::developmentModels();
  }
  std::printf("Session creation (muted to live, below the engine), host %u Hz\n", rate);
  std::printf("  %-22s %7s %5s %9s %9s %9s %10s  %s\n", "model", "cpus", "runs", "median s",
              "min s", "max s", "accepted s", "chunk mode");
  for (const Model& m : models) measure(m, rate, runs);
  return 0;
}
