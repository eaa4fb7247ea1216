// A LiveSnapshot as one JSON object: the diagnostics status file's record, or every field for
// tools that log snapshots (one object per line).
//
// Each key is the snapshot field's name; keys come in ascending byte order. An absent optional
// leaves its key out (no null is written). Unsigned counters stay unsigned, enumerations are
// written as their raw values. JSON has no NaN or infinity: a snapshot with such a value in any
// number it writes gives nothing, so the caller skips it. Ill-formed UTF-8 in texts (cut by the
// core's fixed-size buffers) is written as U+FFFD. Pure and thread-safe; never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Models/LiveSnapshot.h"

namespace marlo {

enum class LiveSnapshotFields {
  // The status file's 38 keys: 37 fields plus "timestamp"; initialChunkMode, compatibility,
  // inferenceBudgetMs, isAdapting, lastChunkAdaptation and continuityEvent are left out.
  diagnosticsRecord,
  // All 43 fields ("timestamp" when one is given). lastChunkAdaptation is an object with
  // "from", "to", "reason" and the optional "inferenceP99Ms" and "inferenceBudgetMs";
  // continuityEvent one with "eventID", "incidentID", "kind", "reason" and the optional
  // "durationMilliseconds" and "failureTrigger".
  all,
};

enum class LiveJsonLayout {
  pretty,      // one key per line, indented by two spaces
  singleLine,  // no line breaks, for JSON lines
};

// `timestamp` (seconds since 1970-01-01 UTC, with fraction) is written as "timestamp" when
// given; `hostTimeNs` (the host clock's nanoseconds when the snapshot was pushed, which tools
// logging snapshots line up with audio) as "hostTimeNs" when given. Nothing when a number is not
// finite.
std::optional<std::string> encodeLiveSnapshotJson(const LiveSnapshot& snapshot, LiveSnapshotFields fields,
                                                  LiveJsonLayout layout, std::optional<double> timestamp,
                                                  std::optional<std::uint64_t> hostTimeNs = std::nullopt);

}  // namespace marlo
