/*
 * Cuts an event's property map down to the keys allowed for that event's name. Small key groups
 * are joined by unionOf() into larger ones and at last into one flat set per event, so sanitize()
 * needs a single lookup per property. The sets are found by the position of the event name, which
 * ties their order to the enumeration. Keys that are not listed vanish without an error.
 */
#include "Analytics/LiveAnalyticsPrivacySanitizer.h"

#include <initializer_list>
#include <vector>

namespace marlo {
namespace {

using KeySet = std::set<std::string, std::less<>>;

// Copies the keys, so the result does not depend on its sources, and a key named twice is kept
// once. The sets come as pointers because an initializer_list cannot hold references.
KeySet unionOf(std::initializer_list<const KeySet*> sets, std::initializer_list<const char*> extra = {}) {
  KeySet out;
  for (const auto* s : sets) out.insert(s->begin(), s->end());
  out.insert(extra.begin(), extra.end());
  return out;
}

// Has to keep step with the global properties that LiveAnalyticsConfiguration::make() puts
// together: one added there but not here would be removed from every event.
const KeySet& globalPropertyKeys() {
  static const KeySet keys{"product",
                           "app",
                           "platform",
                           "environment",
                           "distribution",
                           "app_version",
                           "app_build",
                           "analytics_schema_version",
                           "hardware_architecture",
                           "hardware_chip_family",
                           "hardware_chip_class",
                           "hardware_logical_processor_count",
                           "hardware_memory_gb"};
  return keys;
}

// What the analytics client adds to every event by itself.
const KeySet& safeSDKPropertyKeys() {
  static const KeySet keys{"$lib", "$lib_version", "$is_identified", "$process_person_profile"};
  return keys;
}

const KeySet& sessionBasePropertyKeys() {
  static const KeySet keys{"session_id", "model_id"};
  return keys;
}

// The same six keys that appendSnapshotMetrics() writes in the session tracker; a new metric there
// needs its key here too.
const KeySet& snapshotMetricPropertyKeys() {
  static const KeySet keys{"backend",         "estimated_total_latency_ms", "inference_ms", "inference_p99_ms",
                           "dropped_input_frames", "missing_frames"};
  return keys;
}

// Matches what the tracker's finish() returns: 2 base keys, 6 metrics and 15 of its own make 23.
// The reason or failure keys are added per event in allowLists(). Calling the smaller groups as
// functions makes sure they are built before this one.
const KeySet& sessionSummaryPropertyKeys() {
  static const KeySet keys = unionOf({&sessionBasePropertyKeys(), &snapshotMetricPropertyKeys()},
                                     {"did_reach_live", "total_duration_ms", "live_duration_ms", "recovery_count",
                                      "mixer_controls_changed_count", "master_muted", "muted_stem_count",
                                      "vocals_muted", "drums_muted", "bass_muted", "other_muted", "output_changed",
                                      "output_mode", "pitch_shift_changed", "pitch_shift_final_semitones"});
  return keys;
}

// Holds only what the three continuity events share, 2 + 6 + 7 = 15 keys. A key belonging to one
// kind is added in allowLists(), so recovery_duration_ms on an interrupted event is dropped.
const KeySet& continuityPropertyKeys() {
  static const KeySet keys = unionOf({&sessionBasePropertyKeys(), &snapshotMetricPropertyKeys()},
                                     {"incident_id", "interruption_reason", "cause_category", "phase", "chunk_mode",
                                      "inference_budget_ms", "inference_max_ms"});
  return keys;
}

// One complete allow-list per event, in the order of LiveAnalyticsEventName.
const std::vector<KeySet>& allowLists() {
  static const std::vector<KeySet> lists = [] {
    const KeySet* always[] = {&globalPropertyKeys(), &safeSDKPropertyKeys()};
    auto with = [&](std::initializer_list<const KeySet*> sets, std::initializer_list<const char*> extra = {}) {
      KeySet out = unionOf(sets, extra);
      for (const auto* s : always) out.insert(s->begin(), s->end());
      return out;
    };
    std::vector<KeySet> out;
    // The order of these calls is the index: swapping two would filter each event by the other's
    // list, with no error. This first set has 13 + 4 + 2 = 19 keys.
    out.push_back(with({}, {"is_first_open", "launch_mode"}));                                           // app_open
    out.push_back(with({}, {"session_id", "model_id", "output_mode", "pitch_shift_semitones", "start_reason"}));  // start
    out.push_back(with({&sessionBasePropertyKeys(), &snapshotMetricPropertyKeys()}, {"startup_duration_ms"}));  // ready
    out.push_back(with({&sessionSummaryPropertyKeys()}, {"end_reason"}));                         // end
    out.push_back(with({&sessionSummaryPropertyKeys()}, {"failure_code", "failure_stage"}));      // fail
    out.push_back(with({&continuityPropertyKeys()}));                                             // interrupted
    out.push_back(with({&continuityPropertyKeys()}, {"recovery_duration_ms"}));                   // recovered
    out.push_back(with({&continuityPropertyKeys()}, {"failure_stage", "failure_trigger"}));       // capacity failed
    return out;
  }();
  return lists;
}

}  // namespace

const std::set<std::string, std::less<>>& LiveAnalyticsPrivacySanitizer::allowedPropertyKeys(
    LiveAnalyticsEventName name) {
  // With eight names and eight lists the bounds check never fires. A name added without its list
  // would end in std::out_of_range instead of a read past the vector.
  return allowLists().at(position(name));
}

std::optional<LiveAnalyticsProperties> LiveAnalyticsPrivacySanitizer::sanitize(
    std::string_view eventName, const LiveAnalyticsProperties& properties) {
  const auto name = fromRawValue<LiveAnalyticsEventName>(eventName);
  if (!name) return std::nullopt;
  const auto& allowed = allowedPropertyKeys(*name);
  LiveAnalyticsProperties out;
  // For "live:app_open" with launch_mode, session_id and $lib, the result has launch_mode and
  // $lib; session_id is not on that event's list.
  for (const auto& [key, value] : properties)
    if (allowed.contains(key)) out.emplace(key, value);
  return out;
}

}  // namespace marlo
