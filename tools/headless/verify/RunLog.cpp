/*
 * Writes a run's header as one line of JSON and reads a whole log back: the first line that is not
 * empty is the header, each later one a snapshot. The field readers throw on a missing or mistyped
 * value, and parseRunLog() turns that into a message with the line's number. The log is gathered
 * locally, so the caller's copy changes only when all of it was read. From the header alone, the
 * last function works out how loud the mix should come out.
 */
#include "RunLog.h"

#include <fstream>
#include <stdexcept>
#include <sstream>

#include <nlohmann/json.hpp>

namespace headless {

using Json = nlohmann::json;

std::string RunHeader::line() const {
  // parseHeader() looks these keys up by the same names, so a key renamed here must be renamed
  // there too.
  Json run = {{"model", model},
              {"gains", gains},
              {"master", master},
              {"session", session},
              {"clock", clock},
              {"backend", backend},
              {"rate", rate},
              {"bufferFrames", bufferFrames},
              {"latencyFrames", latencyFrames},
              {"safetyFrames", safetyFrames},
              {"aggregateBufferFrames", aggregateBufferFrames},
              {"sinkStartHostNs", sinkStartHostNs},
              {"captureLagMs", captureLagMs},
              {"conversionLagMs", conversionLagMs},
              {"captureSinkCycleMs", captureSinkCycleMs},
              {"placementUncertaintyMs", placementUncertaintyMs}};
  // An indent of -1 keeps everything on one line, which the line-by-line reader depends on; line
  // breaks inside strings are escaped. Bytes that are not valid UTF-8 are replaced, where the
  // default would throw.
  return Json({{"run", run}}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Absent and null both come back as no value, but a value of the wrong type still throws, so a
// damaged field is not taken for a missing one.
template <class T>
std::optional<T> optionalValue(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

void parseHeader(const Json& run, RunHeader* h) {
  // at() makes a field compulsory, as it throws when the key is missing; value() falls back to its
  // default, so a log without that key still reads. A null is refused either way.
  h->model = run.at("model").get<std::string>();
  h->gains = run.value("gains", std::map<std::string, double>{});
  h->master = run.value("master", 1.0);
  h->session = run.at("session").get<std::string>();
  h->clock = run.at("clock").get<std::string>();
  h->backend = run.value("backend", std::string("sim"));
  h->rate = run.at("rate").get<double>();
  h->bufferFrames = run.at("bufferFrames").get<std::uint32_t>();
  h->latencyFrames = run.at("latencyFrames").get<std::uint32_t>();
  h->safetyFrames = run.at("safetyFrames").get<std::uint32_t>();
  h->aggregateBufferFrames = run.at("aggregateBufferFrames").get<std::uint32_t>();
  h->sinkStartHostNs = run.at("sinkStartHostNs").get<std::uint64_t>();
  h->captureLagMs = run.at("captureLagMs").get<double>();
  h->conversionLagMs = run.value("conversionLagMs", 0.0);
  h->captureSinkCycleMs = run.value("captureSinkCycleMs", 0.0);
  // 0 and 1000 pass. What lies outside throws like a missing field and so fails the whole log.
  if (!(h->captureSinkCycleMs >= 0 && h->captureSinkCycleMs <= 1000))
    throw std::out_of_range("captureSinkCycleMs out of range");
  h->placementUncertaintyMs = run.value("placementUncertaintyMs", 0.0);
  if (!(h->placementUncertaintyMs >= 0 && h->placementUncertaintyMs <= 1000))
    throw std::out_of_range("placementUncertaintyMs out of range");
}

SnapshotRecord parseSnapshot(const Json& s) {
  SnapshotRecord r;
  r.hostTimeNs = s.at("hostTimeNs").get<std::uint64_t>();
  r.phase = s.at("phase").get<std::string>();
  r.status = s.at("status").get<std::string>();
  r.audioDisposition = s.at("audioDisposition").get<std::string>();
  r.failureCode = optionalValue<std::string>(s, "failureCode");
  r.errorMessage = optionalValue<std::string>(s, "errorMessage");
  r.playoutBufferMs = optionalValue<double>(s, "playoutBufferMs");
  r.modelAlignmentMs = optionalValue<double>(s, "modelAlignmentMs");
  r.deviceLatencyMs = optionalValue<double>(s, "deviceLatencyMs");
  r.estimatedTotalLatencyMs = optionalValue<double>(s, "estimatedTotalLatencyMs");
  // Absent reads as 0 here, unlike the optional fields around it, which stay empty.
  r.inferenceWindowFrames = s.value("inferenceWindowFrames", std::uint32_t{0});
  r.inferenceBudgetMs = optionalValue<double>(s, "inferenceBudgetMs");
  r.maximumInferenceMs = optionalValue<double>(s, "maximumInferenceMs");
  return r;
}

}  // namespace

bool parseRunLog(const std::string& text, RunLog* out, std::string* error) {
  RunLog log;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  bool sawHeader = false;
  while (std::getline(lines, line)) {
    // Empty lines are counted before they are skipped, so the number in a message is the line's
    // place in the text.
    ++number;
    if (line.empty()) continue;
    try {
      const Json json = Json::parse(line);
      if (!sawHeader) {
        parseHeader(json.at("run"), &log.header);
        // Set only once the header was read in full, as the message below uses it to tell which
        // kind of line failed. A second header line would be read as a snapshot and fail for want
        // of hostTimeNs.
        sawHeader = true;
      } else {
        log.snapshots.push_back(parseSnapshot(json));
      }
    } catch (const std::exception& e) {
      *error = "line " + std::to_string(number) + (sawHeader ? " (a snapshot): " : " (the run header): ") + e.what();
      return false;
    }
  }
  // Reached for a text that is empty or has nothing but empty lines.
  if (!sawHeader) {
    *error = "no run header";
    return false;
  }
  *out = std::move(log);
  return true;
}

bool readRunLog(const std::string& path, RunLog* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  // An empty file inserts nothing and sets the stream's fail bit; the text is then empty and ends
  // as a log without a header.
  text << in.rdbuf();
  if (!parseRunLog(text.str(), out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

double expectedMixGain(const RunHeader& header) {
  // A stem the header does not list plays at full gain, 1.
  const auto gain = [&](const char* stem) {
    const auto it = header.gains.find(stem);
    return it != header.gains.end() ? it->second : 1.0;
  };
  // Each set of weights adds up to 1, so with all gains at 1 the result is the master gain.
  // Karaoke with vocals at 0, instrumental at 1 and a master of 0.8 gives 0.5 × 0.8 = 0.4; in the
  // other case, drums alone at 0 leave 0.75 of the master.
  const double mix = header.model == "karaoke"
                         ? 0.5 * gain("vocals") + 0.5 * gain("instrumental")
                         : 0.5 * gain("vocals") + 0.25 * gain("drums") + 0.125 * gain("bass") + 0.125 * gain("other");
  return mix * header.master;
}

}  // namespace headless
