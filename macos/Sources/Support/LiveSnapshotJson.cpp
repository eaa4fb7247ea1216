/*
 * Encodes a snapshot by walking one field list through a writer that decides, field by field,
 * whether and how a value enters the JSON object. The writer also remembers whether it met a
 * non-finite number. The encoder asks for that after the last field and only then turns the object
 * into text, so a bad number yields no output rather than a partial record.
 */
#include "Support/LiveSnapshotJson.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace marlo {
namespace {

using Json = nlohmann::json;  // objects keep their keys in std::map order: ascending bytes

// Where a field is written: in both sets, or only with LiveSnapshotFields::all.
enum class In { both, allOnly };

// Holds a reference to the object it fills, so that object must outlive the writer. Nested objects
// get a writer of their own with the same field set.
class ObjectWriter {
 public:
  ObjectWriter(Json& object, LiveSnapshotFields fields) : object_(object), fields_(fields) {}

  bool finite() const { return finite_; }

  template <class T>
  void put(const char* key, const T& value, In in = In::both) {
    // Returns before encoding, so a NaN in a field left out of the record does not spoil the
    // record.
    if (in == In::allOnly && fields_ != LiveSnapshotFields::all) return;
    object_[key] = encoded(value);
  }
  template <class T>
  void put(const char* key, const std::optional<T>& value, In in = In::both) {
    // Chosen over the general overload for optionals. It passes `in` on, so the field set still
    // decides about a value that is present.
    if (value) put(key, *value, in);
  }

 private:
  Json encoded(double value) {
    // Noted rather than thrown. The JSON library would write NaN or infinity as null, so this flag
    // is what makes the encoder give up.
    if (!std::isfinite(value)) finite_ = false;
    return value;
  }
  // Texts must arrive as std::string: a bare char pointer would convert to bool in preference to
  // std::string and be written as true.
  Json encoded(const std::string& value) { return value; }
  Json encoded(bool value) { return value; }
  Json encoded(std::uint32_t value) { return value; }
  Json encoded(std::uint64_t value) { return value; }
  Json encoded(std::int64_t value) { return value; }
  template <RawValueEnum E>
  Json encoded(E value) {
    return std::string(rawValue(value));
  }
  Json encoded(const LiveChunkAdaptation& a) {
    Json out = Json::object();
    ObjectWriter w(out, fields_);
    w.put("from", a.from);
    w.put("to", a.to);
    w.put("reason", a.reason);
    w.put("inferenceP99Ms", a.inferenceP99Ms);
    w.put("inferenceBudgetMs", a.inferenceBudgetMs);
    // The nested writer has its own flag. Without this line a NaN in `inferenceP99Ms` would be
    // written as null inside an otherwise accepted snapshot.
    finite_ = finite_ && w.finite();
    return out;
  }
  Json encoded(const LiveContinuityEvent& e) {
    Json out = Json::object();
    ObjectWriter w(out, fields_);
    w.put("eventID", e.eventID.string());
    w.put("incidentID", e.incidentID.string());
    // Written by its case name, not through the raw-value overload that takes the other
    // enumerations.
    w.put("kind", std::string(caseName(e.kind)));
    w.put("reason", e.reason);
    w.put("durationMilliseconds", e.durationMilliseconds);
    w.put("failureTrigger", e.failureTrigger);
    return out;
  }

  Json& object_;
  LiveSnapshotFields fields_;
  // Goes from true to false and never back, so one bad number decides for the whole object.
  bool finite_ = true;
};

// Every field in the snapshot's order; the one list both field sets derive from.
void writeFields(ObjectWriter& w, const LiveSnapshot& s) {
  // Call order does not affect the output, since the object sorts its keys. A field added without
  // In::allOnly also appears in the status file's record.
  w.put("phase", s.phase);
  w.put("modelID", s.modelID);
  w.put("status", s.status);
  w.put("backend", s.backend);
  w.put("estimatedTotalLatencyMs", s.estimatedTotalLatencyMs);
  w.put("modelAlignmentMs", s.modelAlignmentMs);
  w.put("playoutBufferMs", s.playoutBufferMs);
  w.put("deviceLatencyMs", s.deviceLatencyMs);
  w.put("wetCoverage", s.wetCoverage);
  w.put("droppedInputFrames", s.droppedInputFrames);
  w.put("missingFrames", s.missingFrames);
  w.put("errorMessage", s.errorMessage);
  w.put("pitchShiftSemitones", s.pitchShiftSemitones);
  w.put("pitchShiftProvider", s.pitchShiftProvider);
  w.put("pitchShiftLatencyMs", s.pitchShiftLatencyMs);
  w.put("chunkMode", s.chunkMode);
  w.put("initialChunkMode", s.initialChunkMode, In::allOnly);
  w.put("failureCode", s.failureCode);
  w.put("compatibility", s.compatibility, In::allOnly);
  w.put("capturedFrames", s.capturedFrames);
  w.put("performanceSamples", s.performanceSamples);
  w.put("performanceRequiredSamples", s.performanceRequiredSamples);
  w.put("inferenceWindowFrames", s.inferenceWindowFrames);
  w.put("inferenceMs", s.inferenceMs);
  w.put("maximumInferenceMs", s.maximumInferenceMs);
  w.put("inferenceBudgetMs", s.inferenceBudgetMs, In::allOnly);
  w.put("liveDelayMs", s.liveDelayMs);
  w.put("measuredRouteLatencyMs", s.measuredRouteLatencyMs);
  w.put("outputPeakDBFS", s.outputPeakDBFS);
  w.put("latencyMeasurementCount", s.latencyMeasurementCount);
  w.put("inferenceP99Ms", s.inferenceP99Ms);
  w.put("isAdapting", s.isAdapting, In::allOnly);
  w.put("lastChunkAdaptation", s.lastChunkAdaptation, In::allOnly);
  w.put("audioDisposition", s.audioDisposition);
  w.put("playbackEpoch", s.playbackEpoch);
  w.put("retainedLeadFrames", s.retainedLeadFrames);
  w.put("scheduledLeadFrames", s.scheduledLeadFrames);
  w.put("underrunReason", s.underrunReason);
  w.put("calibrationWarmupOutputs", s.calibrationWarmupOutputs);
  w.put("calibrationMeasuredOutputs", s.calibrationMeasuredOutputs);
  w.put("calibrationMeanUtilization", s.calibrationMeanUtilization);
  w.put("calibrationMaximumUtilization", s.calibrationMaximumUtilization);
  w.put("continuityEvent", s.continuityEvent, In::allOnly);
}

}  // namespace

std::optional<std::string> encodeLiveSnapshotJson(const LiveSnapshot& snapshot, LiveSnapshotFields fields,
                                                  LiveJsonLayout layout, std::optional<double> timestamp,
                                                  std::optional<std::uint64_t> hostTimeNs) {
  try {
    Json object = Json::object();
    ObjectWriter writer(object, fields);
    writer.put("timestamp", timestamp);
    writer.put("hostTimeNs", hostTimeNs);
    writeFields(writer, snapshot);
    // Must follow the last put(); the timestamp passes the same check as the snapshot's numbers.
    if (!writer.finite()) return std::nullopt;
    // A negative indent makes the library write everything on one line.
    const int indent = layout == LiveJsonLayout::pretty ? 2 : -1;
    // The library's default handler throws on ill-formed UTF-8, which would lose the whole
    // snapshot to the catch below over one cut text.
    return object.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace marlo
