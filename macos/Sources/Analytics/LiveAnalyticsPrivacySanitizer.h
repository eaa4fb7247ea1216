// The privacy filter every analytics event passes just before it leaves the program: events
// whose name is not one of ours are dropped whole, and only the keys on the event's allow-list
// are kept.
//
// Allowed for every event: the thirteen global properties (product, app, platform,
// environment, distribution, app_version, app_build, analytics_schema_version and the five
// hardware_* keys) and the four the analytics client adds by itself ($lib, $lib_version,
// $is_identified, $process_person_profile). Each event adds its own keys (the table is in the
// .cpp file, one set per event, built once).
//
// Pure and thread-safe: the key sets are built once, under the thread-safe initialisation of
// function-local statics, and only read afterwards. It runs on whatever thread the analytics
// client calls its before-send hook from. Nothing throws but std::bad_alloc.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Analytics/LiveAnalyticsEvent.h"

namespace marlo {

class LiveAnalyticsPrivacySanitizer {
 public:
  LiveAnalyticsPrivacySanitizer() = delete;

  // Nothing when `eventName` is not exactly one of the eight names; otherwise the properties
  // whose keys (compared exactly) are allowed for it, each value passed on unchanged. A known
  // event without properties gives an empty map.
  static std::optional<LiveAnalyticsProperties> sanitize(std::string_view eventName,
                                                         const LiveAnalyticsProperties& properties);

  // Every key `name` may carry, the global and client keys included.
  static const std::set<std::string, std::less<>>& allowedPropertyKeys(LiveAnalyticsEventName name);
};

}  // namespace marlo
