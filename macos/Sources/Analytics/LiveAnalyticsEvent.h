// The vocabulary of product analytics: event names, events, the reasons a session begins and the
// web service's analytics policy, over the property values of Support/LiveAnalyticsValue.h (one
// definition, shared with the hardware profile). Raw values are exact and case-sensitive:
// "live:App_Open" is no event. Plain values, copied to any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "Models/EnumTable.h"
#include "Support/LiveAnalyticsValue.h"

namespace marlo {

enum class LiveAnalyticsEventName {
  appOpen,
  sessionStart,
  sessionReady,
  sessionEnd,
  sessionFail,
  playbackInterrupted,
  playbackRecovered,
  realtimeCapacityFailed,
};

template <>
struct EnumTraits<LiveAnalyticsEventName> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveAnalyticsEventName::appOpen, "live:app_open"},
      EnumCase{LiveAnalyticsEventName::sessionStart, "live:session_start"},
      EnumCase{LiveAnalyticsEventName::sessionReady, "live:session_ready"},
      EnumCase{LiveAnalyticsEventName::sessionEnd, "live:session_end"},
      EnumCase{LiveAnalyticsEventName::sessionFail, "live:session_fail"},
      EnumCase{LiveAnalyticsEventName::playbackInterrupted, "live:playback_interrupted"},
      EnumCase{LiveAnalyticsEventName::playbackRecovered, "live:playback_recovered"},
      EnumCase{LiveAnalyticsEventName::realtimeCapacityFailed, "live:realtime_capacity_failed"},
  };
};
static_assert(enumTableIsInOrder<LiveAnalyticsEventName>());


// The seven events of a Live session: every name but app_open.
constexpr bool isSessionEvent(LiveAnalyticsEventName name) { return name != LiveAnalyticsEventName::appOpen; }

struct LiveAnalyticsEvent {
  LiveAnalyticsEventName name = LiveAnalyticsEventName::appOpen;
  LiveAnalyticsProperties properties;
  bool operator==(const LiveAnalyticsEvent&) const = default;
};

enum class LiveAnalyticsSessionStartReason { userToggle, analyticsEnabled, retry, autostart };

template <>
struct EnumTraits<LiveAnalyticsSessionStartReason> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveAnalyticsSessionStartReason::userToggle, "user_toggle"},
      EnumCase{LiveAnalyticsSessionStartReason::analyticsEnabled, "analytics_enabled"},
      EnumCase{LiveAnalyticsSessionStartReason::retry, "retry"},
      EnumCase{LiveAnalyticsSessionStartReason::autostart, "autostart"},
  };
};
static_assert(enumTableIsInOrder<LiveAnalyticsSessionStartReason>());

// Whether analytics may start while the user has not decided.
enum class LiveAnalyticsPolicy { automatic, consentRequired };

template <>
struct EnumTraits<LiveAnalyticsPolicy> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveAnalyticsPolicy::automatic, "automatic"},
      EnumCase{LiveAnalyticsPolicy::consentRequired, "consent_required"},
  };
};
static_assert(enumTableIsInOrder<LiveAnalyticsPolicy>());

}  // namespace marlo
