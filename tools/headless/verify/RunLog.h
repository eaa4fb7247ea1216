// The snapshots file of a headless run: JSON lines, the first one the run's header
// ({"run": {...}}), then one snapshot per line (the snapshot encoder's all-fields object plus
// "hostTimeNs", the host time at which it was pushed).
//
// The header keeps what the verifier needs to place snapshots on the speaker recording and to
// know what to expect: the model, gains and master, the session and clock, the speaker device's
// settings, the host time of the recording's frame 0 ("sinkStartHostNs") and how uncertain
// that placement is, the simulator's capture lag and the capture's conversion lag. Both the runner (writing) and the verifier (reading) use these names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace headless {

struct RunHeader {
  std::string model;                    // "karaoke" or "medium"
  std::map<std::string, double> gains;  // stem raw value → linear gain; a missing stem is 1
  double master = 1;
  std::string session;  // "core" or "fake"
  std::string clock;    // "realtime" or "virtual"
  std::string backend = "sim";  // "sim" or "pulse" (the desktop's sound server)
  double rate = 48000;
  std::uint32_t bufferFrames = 512;
  std::uint32_t latencyFrames = 0;
  std::uint32_t safetyFrames = 0;
  std::uint32_t aggregateBufferFrames = 512;
  std::uint64_t sinkStartHostNs = 0;
  double captureLagMs = 0;  // (aggregate buffer + output buffer) ÷ rate
  // How long the capture's rate converter (device rate to the 44.1 kHz the session separates
  // at) holds audio back at most, fed one aggregate buffer at a time; 0 at 44.1 kHz.
  double conversionLagMs = 0;
  // How much later a sound server may take the source's frames in Live's capture sink than the
  // default output took them before Live: the capture sink runs cycles of its own, at a phase of
  // their own against the default output's (on PipeWire each of the two null sinks drives a graph
  // of its own), so up to one of the server's IO cycles; 0 on the simulated server, whose tap
  // reads the output device itself.
  double captureSinkCycleMs = 0;
  // How much later than the truth sinkStartHostNs may place the recording's frame 0, as the
  // runner measured it: on a sound server the spread of the monitor's buffer arrivals that its
  // median stands for; 0 on the simulated server, which places its recording exactly.
  double placementUncertaintyMs = 0;

  // The header line, without its line break.
  std::string line() const;
};

// What the verifier reads of one snapshot line.
struct SnapshotRecord {
  std::uint64_t hostTimeNs = 0;
  std::string phase;
  std::string status;
  std::string audioDisposition;
  std::optional<std::string> failureCode;
  std::optional<std::string> errorMessage;
  std::optional<double> playoutBufferMs;
  std::optional<double> modelAlignmentMs;
  std::optional<double> deviceLatencyMs;
  std::optional<double> estimatedTotalLatencyMs;
  std::uint32_t inferenceWindowFrames = 0;
  std::optional<double> inferenceBudgetMs;
  std::optional<double> maximumInferenceMs;
};

struct RunLog {
  RunHeader header;
  std::vector<SnapshotRecord> snapshots;
};

// Parses the whole text of a snapshots file. False with *error naming the line that is not
// JSON, lacks a needed key, or holds one of the wrong type.
bool parseRunLog(const std::string& text, RunLog* out, std::string* error);
bool readRunLog(const std::string& path, RunLog* out, std::string* error);

// The gain the development masks give the mix of `header`'s model against its input: four stems
// 0.5 vocals + 0.25 drums + 0.125 bass + 0.125 other, karaoke 0.5 vocals + 0.5 instrumental,
// each times its stem gain, all times the master.
double expectedMixGain(const RunHeader& header);

}  // namespace headless
