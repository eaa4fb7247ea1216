// The allow-lists as one table: an event name and the keys a sender put in, and what leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Analytics/LiveAnalyticsPrivacySanitizer.h"

using marlo::LiveAnalyticsPrivacySanitizer;
using marlo::LiveAnalyticsProperties;
using marlo::LiveAnalyticsValue;

namespace {

// The value is the same for each key, since the table below compares key names alone. A name given
// twice is entered once, because emplace leaves an existing entry as it is.
LiveAnalyticsProperties withKeys(const std::vector<std::string>& keys) {
  LiveAnalyticsProperties p;
  for (const auto& k : keys) p.emplace(k, LiveAnalyticsValue(std::int64_t{1}));
  return p;
}

// Keys come out in the container's own order. The expected lists are compared position by
// position, so they must be written sorted, with "$" ahead of the letters.
std::vector<std::string> keysOf(const LiveAnalyticsProperties& p) {
  std::vector<std::string> out;
  for (const auto& [k, v] : p) out.push_back(k);
  return out;
}

}  // namespace

TEST(LiveAnalyticsPrivacySanitizer, KeepsOnlyEachEventsAllowedKeys) {
  struct Case {
    const char* event;
    std::vector<std::string> keys;
    // An empty list and no list differ: live:app_open without keys still goes out with no
    // properties, while an unknown event is dropped whole.
    std::optional<std::vector<std::string>> kept;  // nothing: dropped
  };
  const std::vector<std::string> globals = {"product", "app", "platform", "environment", "distribution",
                                            "app_version", "app_build", "analytics_schema_version",
                                            "hardware_architecture", "hardware_chip_family", "hardware_chip_class",
                                            "hardware_logical_processor_count", "hardware_memory_gb"};
  std::vector<std::string> allGlobalsAndMore = globals;
  // Of these four extras just "$lib" may stay. "hardware_serial" shows that sharing the hardware
  // prefix with allowed keys is not enough; the full name must be listed.
  allGlobalsAndMore.insert(allGlobalsAndMore.end(), {"hardware_serial", "$set", "$lib", "$ip"});
  std::vector<std::string> allGlobalsKept = globals;
  allGlobalsKept.push_back("$lib");
  // "$lib" was appended last but comes out first, so the expected list needs sorting before the
  // comparison.
  std::sort(allGlobalsKept.begin(), allGlobalsKept.end());

  // Permission belongs to the pair of event and key. For example, session_id is removed from
  // live:app_open but kept for live:session_start, and backend is removed from live:session_start
  // but kept for live:session_ready. Event names must match exactly: other capitals, a longer name
  // such as live:app_opened and the bare beginning live:session are all dropped.
  const Case cases[] = {
      {"live:app_open", {"is_first_open", "launch_mode", "session_id", "product"},
       std::vector<std::string>{"is_first_open", "launch_mode", "product"}},
      {"live:app_open", allGlobalsAndMore, allGlobalsKept},
      {"live:app_open", {}, std::vector<std::string>{}},
      {"live:session_start", {"session_id", "model_id", "output_mode", "pitch_shift_semitones", "start_reason",
                              "startup_duration_ms", "backend"},
       std::vector<std::string>{"model_id", "output_mode", "pitch_shift_semitones", "session_id", "start_reason"}},
      {"live:session_ready", {"startup_duration_ms", "backend", "missing_frames", "$lib_version", "$is_identified",
                              "$process_person_profile", "$set", "end_reason"},
       std::vector<std::string>{"$is_identified", "$lib_version", "$process_person_profile", "backend",
                                "missing_frames", "startup_duration_ms"}},
      {"live:session_end", {"end_reason", "did_reach_live", "vocals_muted", "instrumental_muted", "failure_stage",
                            "startup_duration_ms", "pitch_shift_final_semitones"},
       std::vector<std::string>{"did_reach_live", "end_reason", "pitch_shift_final_semitones", "vocals_muted"}},
      {"live:session_fail", {"failure_code", "failure_stage", "end_reason", "recovery_count", "incident_id"},
       std::vector<std::string>{"failure_code", "failure_stage", "recovery_count"}},
      {"live:playback_interrupted", {"incident_id", "chunk_mode", "inference_max_ms", "recovery_duration_ms",
                                     "failure_stage", "did_reach_live"},
       std::vector<std::string>{"chunk_mode", "incident_id", "inference_max_ms"}},
      {"live:playback_recovered", {"recovery_duration_ms", "cause_category", "failure_trigger"},
       std::vector<std::string>{"cause_category", "recovery_duration_ms"}},
      {"live:realtime_capacity_failed", {"failure_stage", "failure_trigger", "recovery_duration_ms", "phase"},
       std::vector<std::string>{"failure_stage", "failure_trigger", "phase"}},
      {"live:App_Open", {"product"}, std::nullopt},
      {"live:app_opened", {"product"}, std::nullopt},
      {"live:session", {}, std::nullopt},
      {"$pageview", {"product"}, std::nullopt},
      {"$exception", {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto out = LiveAnalyticsPrivacySanitizer::sanitize(c.event, withKeys(c.keys));
    // This has to stop the test on a mismatch, because the check below dereferences kept on the
    // strength of out alone.
    ASSERT_EQ(out.has_value(), c.kept.has_value()) << c.event;
    if (out) {
      EXPECT_THAT(keysOf(*out), testing::ElementsAreArray(*c.kept)) << c.event;
    }
  }
}

TEST(LiveAnalyticsPrivacySanitizer, PassesValuesOnUnchanged) {
  // Each key is allowed for live:session_ready but carries a value of an unlikely type, such as
  // text for a duration. The sanitizer filters by key and neither converts nor rejects by type.
  const LiveAnalyticsProperties in{{"startup_duration_ms", std::string("not a number")},
                                   {"backend", 3.5},
                                   {"missing_frames", true}};
  // Comparing the optional with a plain map also fails when the event was dropped, since an empty
  // optional equals no value.
  EXPECT_EQ(LiveAnalyticsPrivacySanitizer::sanitize("live:session_ready", in), in);
}
