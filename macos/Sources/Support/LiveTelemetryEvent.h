// One crash-and-error telemetry event, and the two factories that turn an engine failure or a
// failed attempt to open an external destination into one. Pure; nothing here touches the
// reporter (LiveTelemetry::capture sends an event). Never throws but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Models/LiveError.h"
#include "Support/LiveTelemetrySanitizer.h"

namespace marlo {

enum class LiveTelemetryLevel { warning, error };

struct LiveTelemetryEvent {
  std::string message;                   // the event's title
  LiveTelemetryLevel level = LiveTelemetryLevel::error;
  std::vector<std::string> fingerprint;  // grouping key, in order
  LiveTelemetryContext context;          // sent as the context "marlo_live", as it stands

  bool operator==(const LiveTelemetryEvent&) const = default;

  // An engine operation failed. Code, detail and the fingerprint's tail by the error:
  //   LiveError message       liveErrorDetail(op), the same;        "live-error", detail
  //   LiveError presentation  the failure code's raw value, same;   "live-error", code
  //   LiveError coreAudio     "core_audio_<status>",
  //                           "<dimension(call)>_status_<status>";  "core-audio", dimension(call), status
  //   LiveError routeStalled  "route_stalled", "route_callback_stalled"; "route-stalled"
  //   PlatformError           "unexpected_error",
  //                           "unexpected_<dimension(type name)>";  dimension(type name)
  // The context is LiveTelemetrySanitizer::context(context) with "component" = "engine",
  // "operation", "error_code", "error_detail" and "error_type" (error.typeName()) set over it,
  // uncut. Message "Marlo Live engine failed during <op>", level error, fingerprint "live",
  // "engine", op, then the tail.
  static LiveTelemetryEvent engineFailure(std::string_view operation, const LiveEngineError& error,
                                          const LiveTelemetryContext& context);

  // Opening a link or a settings page failed. The code text is dimension(domain) + "_" + the
  // decimal code (NSCocoaErrorDomain 260 -> "nscocoaerrordomain_260"). Message "Marlo Live
  // could not open an external destination", level error, fingerprint "live", "external-url",
  // dimension(op), code text; the context is built whole (not sanitized): "component" =
  // "external-url", "operation" = dimension(op), "error_type", and "error_code" =
  // "error_detail" = the code text.
  static LiveTelemetryEvent externalURLOpenFailure(std::string_view operation, const PlatformError& error);
};

}  // namespace marlo
