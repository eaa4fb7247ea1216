// One Live session as analytics follows it. The session tracker implements this; the store
// makes one when it begins a session (through a LiveAnalyticsSessionTrackerFactory), keeps its
// mix record current, hands it every snapshot and continuity event, and finishes it once. The
// tracker sends nothing: it returns events and summary properties, which the store captures.
// Main thread only; owned by the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Analytics/LiveAnalyticsEvent.h"
#include "Models/LiveContinuityEvent.h"
#include "Models/LiveSnapshot.h"
#include "Models/LiveStem.h"
#include "foundation/wall_clock.h"

namespace marlo {

inline constexpr const char* kFollowSystemOutputMode = "follow_system";

// The mix as the session saw it at its last recording, and what changed during the session.
// Written by the store (a gain counts as changed beyond 1e-4; flags that became true stay true
// for the rest of the session); the tracker only reads it for its summary.
struct LiveAnalyticsSessionMix {
  std::string outputMode = kFollowSystemOutputMode;
  float finalMasterGain = 1.0f;
  bool finalMasterMuted = false;
  LiveStemGains finalStemGains;
  std::set<LiveStem> finalMutedStems;
  std::int64_t finalPitchShiftSemitones = 0;
  bool didChangeMasterControl = false;
  std::set<LiveStem> changedStemControls;
  bool didChangeOutput = false;
  bool didChangePitchShift = false;
  bool operator==(const LiveAnalyticsSessionMix&) const = default;
};

// What a tracker is made from: fixed at the session's beginning.
struct LiveAnalyticsSessionStart {
  std::string sessionID;  // a new random UUID, canonical text form, lower case
  foundation::WallTime startedAt;
  std::string modelID;
  LiveAnalyticsSessionMix mix;   // the mix at the beginning, nothing changed
  LiveAnalyticsEvent startEvent;  // "live:session_start"
};

class LiveAnalyticsSessionTracking {
 public:
  virtual ~LiveAnalyticsSessionTracking() = default;

  virtual const LiveAnalyticsEvent& startEvent() const = 0;
  virtual LiveAnalyticsSessionMix& mix() = 0;

  // The snapshot and the time it arrived; "live:session_ready" once, when live is first seen.
  virtual std::optional<LiveAnalyticsEvent> observe(const LiveSnapshot& snapshot, foundation::WallTime at) = 0;
  // A playback-interrupted, -recovered or capacity-failed event for an event not seen before.
  virtual std::optional<LiveAnalyticsEvent> observeContinuity(const LiveContinuityEvent& event,
                                                              const LiveSnapshot& snapshot) = 0;
  // The summary properties the first time; nothing ever after.
  virtual std::optional<LiveAnalyticsProperties> finish(const LiveSnapshot& snapshot, foundation::WallTime at) = 0;
  virtual bool didReachLive() const = 0;
  virtual bool didFinish() const = 0;
};

using LiveAnalyticsSessionTrackerFactory =
    std::function<std::unique_ptr<LiveAnalyticsSessionTracking>(LiveAnalyticsSessionStart start)>;

}  // namespace marlo
