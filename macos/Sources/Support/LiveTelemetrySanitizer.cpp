/*
 * Filters and shortens texts for telemetry. context() drops unlisted keys and passes the remaining
 * values through cutValue(), while dimension() rewrites free text into an identifier and
 * liveErrorDetail() looks up a fixed code. The functions don't call one another across these three
 * jobs, and the only shared state is the constant key set.
 */
#include "Support/LiveTelemetrySanitizer.h"

#include <array>
#include <unordered_set>
#include <utility>

#include "foundation/text.h"

namespace marlo::LiveTelemetrySanitizer {
namespace {

// Keys match exactly, case included. context() drops an unlisted key silently, so a new context
// entry has to be added here to get through it.
const std::unordered_set<std::string_view>& allowedContextKeys() {
  // Built once, thread-safely, on first use; the views point at string literals.
  static const std::unordered_set<std::string_view> keys{
      "app_phase",
      "adaptation_reason",
      "backend",
      "buffer_frames",
      "channel",
      "cleanup_status",
      "component",
      "cause_category",
      "current_chunk_mode",
      "chunk_selection",
      "chunk_start_source",
      "device_latency_frames",
      "dropped_input_frames",
      "effective_starting_chunk_mode",
      "error_code",
      "error_detail",
      "error_type",
      "failure_trigger",
      "generation",
      "http_status",
      "interruption_reason",
      "inference_max_ms",
      "inference_p99_ms",
      "latency_measurement_count",
      "learned_chunk_mode",
      "missing_frames",
      "model_id",
      "operation",
      "output_mode",
      "recovery_duration_ms",
      "recovery_attempt",
      "route",
      "route_reason",
      "sample_rate",
      "safety_offset_frames",
      "starting_chunk_mode",
      "wet_coverage",
  };
  return keys;
}

std::string cutValue(const std::string& value) {
  // A well-formed text of at most 256 bytes has at most 256 clusters: no segmentation needed.
  if (value.size() <= kMaxContextValueCharacters && foundation::isValidUtf8(value)) return value;
  return foundation::graphemePrefix(value, kMaxContextValueCharacters);
}

bool keepsInDimension(char32_t c) {
  return c == U'-' || c == U'_' || c == U'.' || foundation::isLetterMarkOrNumber(c);
}

}  // namespace

LiveTelemetryContext context(const LiveTelemetryContext& values) {
  const auto& allowed = allowedContextKeys();
  LiveTelemetryContext out;
  // The source map is walked in key order, so each kept entry belongs at the end and the hint
  // spares a search.
  for (const auto& [key, value] : values)
    if (allowed.contains(key)) out.emplace_hint(out.end(), key, cutValue(value));
  return out;
}

std::string dimension(std::string_view text) {
  std::u32string scalars = foundation::decodeUtf8(text);
  // Replaces one for one without merging runs: "a, b" becomes "a--b". Ill-formed input, decoded as
  // U+FFFD, also ends up as "-".
  for (auto& c : scalars)
    if (!keepsInDimension(c)) c = U'-';
  // Cuts before lower-casing, so the limit counts the clusters of the text as it was before its
  // case changed.
  return foundation::lowercasedRoot(foundation::graphemePrefix(foundation::encodeUtf8(scalars), kMaxDimensionCharacters));
}

// The returned view points at a string literal and stays valid after the call; it never refers to
// the argument.
std::string_view liveErrorDetail(std::string_view operation) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> table{{
      {"prepare-session", "session_preparation_failed"},
      {"start-preroll", "route_start_failed"},
      {"start-route", "route_start_failed"},
      {"run-inference", "inference_failed"},
      {"inference-watchdog", "inference_stalled"},
      {"monitor-reliability", "performance_incompatible"},
      {"output-underrun", "performance_incompatible"},
      {"recover-route", "route_recovery_failed"},
      {"rebuild-route", "route_rebuild_limit_reached"},
      {"stop-route", "route_stop_failed"},
  }};
  for (const auto& [name, detail] : table)
    if (name == operation) return detail;
  return "live_operation_failed";
}

}  // namespace marlo::LiveTelemetrySanitizer
