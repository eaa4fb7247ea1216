// The vocabulary of product analytics: event names, property values, events, the reasons a
// session begins and the web service's analytics policy. Plain values, copied to any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "Models/EnumTable.h"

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

// A property value: a text, a signed 64-bit integer, a double or a Bool. Equal when the case
// and the payload are equal (a NaN equals nothing).
class LiveAnalyticsValue {
 public:
  LiveAnalyticsValue(std::string s) : v_(std::move(s)) {}
  LiveAnalyticsValue(const char* s) : v_(std::string(s)) {}
  LiveAnalyticsValue(std::int64_t i) : v_(i) {}
  LiveAnalyticsValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  LiveAnalyticsValue(double d) : v_(d) {}
  LiveAnalyticsValue(bool b) : v_(b) {}

  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v_); }
  const double* real() const { return std::get_if<double>(&v_); }
  const bool* boolean() const { return std::get_if<bool>(&v_); }

  bool operator==(const LiveAnalyticsValue&) const = default;
  const std::variant<std::string, std::int64_t, double, bool>& variant() const { return v_; }

 private:
  std::variant<std::string, std::int64_t, double, bool> v_;
};

using LiveAnalyticsProperties = std::map<std::string, LiveAnalyticsValue>;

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
