// One Live session as analytics sees it: the session tracker behind LiveAnalyticsSessionTracking.
// The store makes a tracker when it begins an analytics session, hands it every engine snapshot
// and continuity event, keeps its mix record current, and finishes it once; the tracker only
// returns events and properties, it sends nothing.
//
// A plain value, used on the main thread. Every call is given the time it stands for, so the
// tracker never reads a clock.
//
// Conventions of what it returns:
//   durations   whole milliseconds, rounded half away from zero; never below 0 (a clock that
//               stepped back gives 0)
//   counters    unsigned 64-bit values are sent capped at INT64_MAX
//   phases      the phase's raw value ("off", "checking", ..., "stopping")
// Doubles are copied from snapshots as they are; the analytics client leaves non-finite ones
// out when it encodes.
//
// The summary has a "<stem>_muted" flag for vocals, drums, bass and other only: the instrumental
// stem has none (no allow-list would let it out), though "muted_stem_count" counts it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Analytics/LiveAnalyticsEvent.h"
#include "Analytics/LiveAnalyticsSessionTracking.h"
#include "Models/EnumTable.h"
#include "Models/LiveContinuityEvent.h"
#include "Models/LivePhase.h"
#include "Models/LiveSnapshot.h"
#include "Models/LiveStem.h"
#include "foundation/uuid.h"
#include "foundation/wall_clock.h"

namespace marlo {

enum class LiveAnalyticsBackend { appleNeuralEngine, coreML, gpu, cpu, unknown };

template <>
struct EnumTraits<LiveAnalyticsBackend> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveAnalyticsBackend::appleNeuralEngine, "apple_neural_engine"},
      EnumCase{LiveAnalyticsBackend::coreML, "core_ml"},
      EnumCase{LiveAnalyticsBackend::gpu, "gpu"},
      EnumCase{LiveAnalyticsBackend::cpu, "cpu"},
      EnumCase{LiveAnalyticsBackend::unknown, "unknown"},
  };
};
static_assert(enumTableIsInOrder<LiveAnalyticsBackend>());

// The kind of a backend name: lower-cased and cut into tokens at every character that is not a
// letter or digit, the first rule that matches wins: "neural engine" or a token "ane"; "coreml"
// or "core ml"; "metal" or a token "mps" or "gpu"; a token "cpu"; else unknown. So "CoreML GPU"
// is core_ml, and "" is unknown.
LiveAnalyticsBackend classifyLiveAnalyticsBackend(std::string_view name);

// Phases in which a snapshot describes the running session.
constexpr bool isActiveAnalyticsPhase(LivePhase phase) {
  return phase != LivePhase::off && phase != LivePhase::stopping;
}

class LiveAnalyticsSessionTracker final : public LiveAnalyticsSessionTracking {
 public:
  using Time = foundation::WallTime;

  // The store builds `start` when it begins a session: a lower-case UUID, the time, the desired
  // model, the mix as it is (nothing changed) and the "live:session_start" event.
  explicit LiveAnalyticsSessionTracker(LiveAnalyticsSessionStart start);
  // What the Live control store is given to make trackers with.
  static LiveAnalyticsSessionTrackerFactory factory();

  const LiveAnalyticsEvent& startEvent() const override { return start_.startEvent; }
  // Written by the store as the user changes the mix; read by the summary.
  LiveAnalyticsSessionMix& mix() override { return start_.mix; }

  // Follows the phase (an active snapshot becomes the latest active one; live -> recovering
  // counts a recovery) and returns "live:session_ready" the first time the phase is live,
  // unless finished: session_id, model_id, startup_duration_ms and the snapshot's metrics.
  std::optional<LiveAnalyticsEvent> observe(const LiveSnapshot& snapshot, Time at) override;

  // The event for a continuity event not seen before, unless finished: interrupted, recovered
  // (with recovery_duration_ms when the event has a duration) or realtime_capacity_failed (with
  // failure_stage, and failure_trigger when the event has a trigger).
  std::optional<LiveAnalyticsEvent> observeContinuity(const LiveContinuityEvent& event,
                                                      const LiveSnapshot& snapshot) override;

  // The session summary the first time; nothing afterwards. Its metrics come from `snapshot`
  // when it has any, else from the latest active snapshot, else from `snapshot`.
  std::optional<LiveAnalyticsProperties> finish(const LiveSnapshot& snapshot, Time at) override;

  bool didReachLive() const override { return liveAt_.has_value(); }
  bool didFinish() const override { return didFinish_; }

  // What it follows, read-only.
  const std::string& sessionID() const { return start_.sessionID; }
  const std::string& modelID() const { return start_.modelID; }
  Time startedAt() const { return start_.startedAt; }
  LivePhase lastPhase() const { return lastPhase_; }
  std::int64_t recoveryCount() const { return recoveryCount_; }
  const std::optional<LiveSnapshot>& latestActiveSnapshot() const { return latestActiveSnapshot_; }
  const std::set<foundation::Uuid>& capturedContinuityEventIDs() const { return capturedContinuityEventIDs_; }

  // Whole milliseconds from `from` to `to`, at least 0.
  static std::int64_t durationMilliseconds(Time from, Time to);
  // A counter as sent: at most INT64_MAX.
  static std::int64_t cappedCounter(std::uint64_t value);

 private:
  LiveAnalyticsProperties baseProperties() const;

  LiveAnalyticsSessionStart start_;
  std::optional<Time> liveAt_;
  bool didEmitReady_ = false;
  bool didFinish_ = false;
  LivePhase lastPhase_ = LivePhase::off;
  std::int64_t recoveryCount_ = 0;
  std::set<foundation::Uuid> capturedContinuityEventIDs_;
  std::optional<LiveSnapshot> latestActiveSnapshot_;
};

}  // namespace marlo
