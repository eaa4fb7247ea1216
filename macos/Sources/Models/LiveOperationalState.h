// What the interface shows of the engine, derived from a snapshot.
#pragma once

#include <array>
#include <optional>

#include "Localization/LiveFailureCode.h"
#include "Models/LivePhase.h"
#include "Models/LiveSnapshot.h"

namespace marlo {

// Tells apart the three phases that are all shown as live: ready, buffering and live itself.
enum class LiveActivity { waitingForAudio, startingAudio, rendering };

template <>
struct EnumTraits<LiveActivity> {
  static constexpr bool hasRawValues = false;
  static constexpr std::array cases{
      EnumCase{LiveActivity::waitingForAudio, "waitingForAudio"},
      EnumCase{LiveActivity::startingAudio, "startingAudio"},
      EnumCase{LiveActivity::rendering, "rendering"},
  };
};
static_assert(enumTableIsInOrder<LiveActivity>());

// A case paired with an optional activity. The constructor is private, so new values come from the
// factories, and these keep the rule that an activity is present exactly when the case is live.
// Code that has checked kind() for live can therefore rely on activity() holding a value.
class LiveOperationalState {
 public:
  // The EnumTraits table after the class lists the same cases in the same order; a change here
  // needs the same change there.
  enum class Case { live, off, starting, recovering, stopping, failed };

  // The activity takes part in the defaulted comparison, so live(startingAudio) and
  // live(rendering) are unequal although their kind() is the same.
  static constexpr LiveOperationalState live(LiveActivity activity) { return {Case::live, activity}; }
  static constexpr LiveOperationalState off() { return {Case::off, {}}; }
  static constexpr LiveOperationalState starting() { return {Case::starting, {}}; }
  static constexpr LiveOperationalState recovering() { return {Case::recovering, {}}; }
  static constexpr LiveOperationalState stopping() { return {Case::stopping, {}}; }
  static constexpr LiveOperationalState failed() { return {Case::failed, {}}; }

  // A failure code gives failed whatever the phase. Otherwise off -> off, checking -> starting,
  // ready -> live(waitingForAudio), buffering -> live(startingAudio), live -> live(rendering),
  // recovering -> recovering, stopping -> stopping.
  static constexpr LiveOperationalState of(LivePhase phase, std::optional<LiveFailureCode> failureCode) {
    // Must come before the switch: a failure's final snapshot has phase off, which would otherwise
    // be shown as plain off. For example, off with code model gives failed, while off without a
    // code gives off.
    if (failureCode) return failed();
    switch (phase) {
      case LivePhase::off: return off();
      case LivePhase::checking: return starting();
      // Already counts as live although no separated audio plays yet; only the activity shows the
      // difference.
      case LivePhase::ready: return live(LiveActivity::waitingForAudio);
      case LivePhase::buffering: return live(LiveActivity::startingAudio);
      case LivePhase::live: return live(LiveActivity::rendering);
      case LivePhase::recovering: return recovering();
      case LivePhase::stopping: return stopping();
    }
    // Every LivePhase enumerator returns above, so this is reached only by a value outside the
    // enum.
    return off();
  }
  // Reads two fields only, so snapshots that differ just in latency or frame counters give equal
  // states.
  static LiveOperationalState of(const LiveSnapshot& snapshot) { return of(snapshot.phase, snapshot.failureCode); }

  constexpr Case kind() const { return case_; }
  // The activity of a live state; nothing for every other case.
  constexpr std::optional<LiveActivity> activity() const { return activity_; }

  // Equal cases, and for live equal activities (other cases carry none).
  constexpr bool operator==(const LiveOperationalState&) const = default;

 private:
  constexpr LiveOperationalState(Case c, std::optional<LiveActivity> a) : case_(c), activity_(a) {}
  Case case_;
  std::optional<LiveActivity> activity_;
};

// Stands after the class because the nested Case cannot be named before LiveOperationalState is
// defined.
template <>
struct EnumTraits<LiveOperationalState::Case> {
  static constexpr bool hasRawValues = false;
  static constexpr std::array cases{
      EnumCase{LiveOperationalState::Case::live, "live"},
      EnumCase{LiveOperationalState::Case::off, "off"},
      EnumCase{LiveOperationalState::Case::starting, "starting"},
      EnumCase{LiveOperationalState::Case::recovering, "recovering"},
      EnumCase{LiveOperationalState::Case::stopping, "stopping"},
      EnumCase{LiveOperationalState::Case::failed, "failed"},
  };
};
static_assert(enumTableIsInOrder<LiveOperationalState::Case>());

}  // namespace marlo
