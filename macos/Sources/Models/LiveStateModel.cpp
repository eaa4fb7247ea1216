/*
 * Builds the two resting values, the disabled desired state and the off snapshot, once each on
 * first call, and returns them as shared constants that a caller copies before changing.
 */
#include "Models/DesiredLiveState.h"
#include "Models/LiveModelProfile.h"
#include "Models/LiveSnapshot.h"

namespace marlo {

const DesiredLiveState& DesiredLiveState::disabled() {
  static const DesiredLiveState state = [] {
    DesiredLiveState s;
    s.enabled = false;
    s.modelID = LiveModelProfile::medium().id;
    s.masterGain = 1.0f;
    // Written out for each stem because a missing entry compares unequal to 1.0.
    for (const LiveStem stem : allCases<LiveStem>()) s.gains[stem] = 1.0f;
    s.pitchShiftSemitones = 0;
    return s;
  }();
  return state;
}

const LiveSnapshot& LiveSnapshot::off() {
  static const LiveSnapshot snapshot = [] {
    LiveSnapshot s;
    s.phase = LivePhase::off;
    s.modelID = LiveModelProfile::medium().id;
    s.status = kLiveOffStatus;
    s.audioDisposition = LiveAudioDisposition::system;
    return s;
  }();
  return snapshot;
}

}  // namespace marlo
