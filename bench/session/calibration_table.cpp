// Calibrates the development models on this machine in every chunk mode, the way a live session
// does (warm-up 2, measured 8, mean utilisation <= 0.7, peak <= 0.9), and prints per mode the
// window, the mean and largest utilisation, whether the mode passes, and the mode a session would
// start in (the first passing one from chunk64X toward chunkNormal).
//
//   live-bench-session-calibration [--rate HZ] [--first-only] [model.crypt[:type] ...]
//
// Without model arguments it reads "vocals16cm17.crypt" (karaoke, type 1) and
// "4stems128cm17.crypt" (four stems, type 0) from $SONARVELLE_SDK_ROOT/models, or from the
// build's development models. --first-only stops at the first passing mode (what a session pays
// at creation).
#include <MarloLiveCore.h>
#include <chunk_modes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_models.h"

namespace {

using benchmodels::Model;

constexpr SonarvelleCalibrationPolicy kSessionPolicy{2, 8, 0.7, 0.9};

void calibrate(const Model& model, unsigned rate, bool first_only) {
  std::printf("\n%s (type %u, host %u Hz)\n", model.path.c_str(), model.type, rate);
  std::printf("  %-12s %8s %10s %10s %10s %6s %9s\n", "mode", "window", "mean ms", "mean util",
              "max util", "passes", "create s");
  const char* start = nullptr;
  for (const live::ChunkMode& chunk_mode : live::kChunkModes) {
    const char* mode = chunk_mode.name;
    char error[512] = {};
    const auto t0 = std::chrono::steady_clock::now();
    SonarvelleLiveAdapter* a = sonarvelle_live_create_calibrated(
        model.path.c_str(), rate, mode, model.type, &kSessionPolicy, error, sizeof error);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (a == nullptr) {
      std::printf("  %-12s failed: %s\n", mode, error);
      continue;
    }
    const SonarvelleCalibrationSummary s = sonarvelle_live_calibration_summary(a);
    std::printf("  %-12s %8u %10.2f %10.3f %10.3f %6s %9.1f\n", mode,
                sonarvelle_live_frames_needed(a), s.mean_process_ms, s.mean_utilization,
                s.max_utilization, s.passed ? "yes" : "no", seconds);
    sonarvelle_live_destroy(a);
    if (s.passed && start == nullptr) {
      start = mode;
      if (first_only) break;
    }
  }
  std::printf("  a session would start in: %s\n",
              start ? start : "none (creation fails: cannot sustain realtime processing)");
}

}  // namespace

int main(int argc, char** argv) {
  unsigned rate = 44100;
  bool first_only = false;
  std::vector<Model> models;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      rate = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--first-only") == 0) {
      first_only = true;
    } else {
      models.push_back(benchmodels::parseModel(argv[i]));
    }
  }
  if (models.empty()) {
    models = benchmodels::developmentModels();
  }
  for (const Model& m : models) calibrate(m, rate, first_only);
  return 0;
}
