// What may leave the machine in crash and error telemetry: an allow-list of context keys with a
// length limit on their values, a reduction of free text to a short stable identifier, and the
// table from engine operations to error-detail codes.
//
// Pure functions over any bytes (texts read from fixed-size C buffers may be cut inside a
// character: ill-formed UTF-8 counts as U+FFFD and never throws). Thread-safe. Nothing here
// throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace marlo {

// Context entries, breadcrumb data and tags are texts.
using LiveTelemetryContext = std::map<std::string, std::string>;

namespace LiveTelemetrySanitizer {

inline constexpr std::size_t kMaxContextValueCharacters = 256;
inline constexpr std::size_t kMaxDimensionCharacters = 80;

// The entries whose key is one of the 37 allowed keys, each value cut to its first 256
// user-perceived characters (extended grapheme clusters) and made well-formed UTF-8.
LiveTelemetryContext context(const LiveTelemetryContext& values);

// Every Unicode scalar that is not a letter, mark or number (any script) nor one of "-", "_"
// and "." becomes "-"; then the first 80 grapheme clusters are kept and the result is
// lower-cased with the root locale. "AudioDeviceStart" gives "audiodevicestart",
// "open support!" gives "open-support-", "" gives "".
std::string dimension(std::string_view text);

// The error-detail code of an engine operation, by exact (case-sensitive) name; unknown
// operations give "live_operation_failed".
std::string_view liveErrorDetail(std::string_view operation);

}  // namespace LiveTelemetrySanitizer
}  // namespace marlo
