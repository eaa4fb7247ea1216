/*
 * Builds telemetry events from failures without sending them. For an engine failure, factsOf()
 * first reduces the error to a code, a detail and a fingerprint tail, and engineFailure() then
 * lays these over the sanitized caller context. A failed external open takes its texts from the
 * platform error and the operation alone, so no caller context enters it.
 */
#include "Support/LiveTelemetryEvent.h"

#include <utility>

namespace marlo {
namespace {

struct FailureFacts {
  std::string code;
  std::string detail;
  std::vector<std::string> fingerprintTail;
};

FailureFacts factsOf(std::string_view operation, const LiveEngineError& error) {
  namespace sanitizer = LiveTelemetrySanitizer;
  if (const auto* platform = error.platformError()) {
    auto type = sanitizer::dimension(platform->typeName());
    return {"unexpected_error", "unexpected_" + type, {type}};
  }
  // Dereferenced unchecked: an error without a platform error must hold a live one.
  const auto& live = *error.liveError();
  if (live.as<LiveError::Message>()) {
    // Takes the operation unreduced, because the table matches exact names. "start-route" and
    // "start-preroll" share the detail "route_start_failed", but stay separate groups since the
    // fingerprint also holds the operation.
    std::string detail(sanitizer::liveErrorDetail(operation));
    return {detail, detail, {"live-error", detail}};
  }
  if (const auto* presentation = live.as<LiveError::Presentation>()) {
    std::string code(rawValue(presentation->code));
    return {code, code, {"live-error", code}};
  }
  if (const auto* coreAudio = live.as<LiveError::CoreAudio>()) {
    const auto status = std::to_string(coreAudio->status);
    auto call = sanitizer::dimension(coreAudio->operation);
    return {"core_audio_" + status, call + "_status_" + status, {"core-audio", call, status}};
  }
  // Reached by whatever matched no branch above, so a new kind of LiveError would be reported as a
  // stalled route until it gets its own branch.
  return {"route_stalled", "route_callback_stalled", {"route-stalled"}};
}

}  // namespace

LiveTelemetryEvent LiveTelemetryEvent::engineFailure(std::string_view operation, const LiveEngineError& error,
                                                     const LiveTelemetryContext& context) {
  auto facts = factsOf(operation, error);
  LiveTelemetryEvent event;
  event.message = "Marlo Live engine failed during " + std::string(operation);
  event.level = LiveTelemetryLevel::error;
  event.fingerprint = {"live", "engine", std::string(operation)};
  // Moves only the tail's strings; code and detail are separate strings still needed below.
  event.fingerprint.insert(event.fingerprint.end(), std::make_move_iterator(facts.fingerprintTail.begin()),
                           std::make_move_iterator(facts.fingerprintTail.end()));
  // Must come before the single entries: this assignment replaces the whole map, and the entries
  // set after it win over caller values with the same keys.
  event.context = LiveTelemetrySanitizer::context(context);
  event.context["component"] = "engine";
  event.context["operation"] = std::string(operation);
  event.context["error_code"] = std::move(facts.code);
  event.context["error_detail"] = std::move(facts.detail);
  event.context["error_type"] = error.typeName();
  return event;
}

LiveTelemetryEvent LiveTelemetryEvent::externalURLOpenFailure(std::string_view operation, const PlatformError& error) {
  const auto op = LiveTelemetrySanitizer::dimension(operation);
  // The number is appended after dimension() has cut the domain, so a long domain cannot push the
  // code out.
  const auto code = LiveTelemetrySanitizer::dimension(error.domain()) + "_" + std::to_string(error.code());
  LiveTelemetryEvent event;
  event.message = "Marlo Live could not open an external destination";
  event.level = LiveTelemetryLevel::error;
  event.fingerprint = {"live", "external-url", op, code};
  event.context = {
      {"component", "external-url"},
      {"operation", op},
      {"error_type", error.typeName()},
      {"error_code", code},
      {"error_detail", code},
  };
  return event;
}

}  // namespace marlo
