// One analytics event as the client keeps and sends it, and its JSON forms.
//
// Wire format. Events go out in batches, one HTTPS POST of Content-Type application/json to the
// host with "v1/batch" appended to its path:
//
//   {"api_key": "<project key>",
//    "sent_at": "2026-01-01T00:00:05.250Z",
//    "batch": [{"uuid": "0b5c...-...", "event": "live:app_open", "distinct_id": "9e1f...-...",
//               "timestamp": "2026-01-01T00:00:00.000Z", "properties": {"app": "marlo_live", ...}}]}
//
// uuid and distinct_id are lower-case UUIDs; times are UTC with milliseconds. Property values
// are JSON strings, integers, numbers or booleans. JSON has no NaN or infinity, so a property
// whose double is not finite is left out, and every text is written as valid UTF-8 (ill-formed
// bytes become U+FFFD): nothing a caller passes can make encoding fail.
//
// Everything here is pure and thread-safe; nothing throws but std::bad_alloc.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace analytics {

using Value = std::variant<std::string, std::int64_t, double, bool>;
using Properties = std::map<std::string, Value>;
using WallTime = std::chrono::system_clock::time_point;

struct Event {
  std::string uuid;
  std::string name;
  std::string distinctId;
  WallTime timestamp;  // kept to the millisecond
  Properties properties;
  bool operator==(const Event&) const = default;
};

// Makes properties encodable as they are: drops non-finite doubles and replaces ill-formed
// UTF-8 in keys and texts (a key that becomes equal to another keeps the first value).
Properties normalized(const Properties& properties);

// "YYYY-MM-DDTHH:MM:SS.mmmZ", and its strict reader (exactly that form, a valid calendar date in
// the years 1970 to 2261, which the system clock can hold).
std::string formatTimestamp(WallTime time);
std::optional<WallTime> parseTimestamp(std::string_view text);

// The POST body of a batch.
std::string encodeBatch(const std::string& apiKey, WallTime sentAt, const std::vector<Event>& events);

}  // namespace analytics
