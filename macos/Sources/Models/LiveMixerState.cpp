/*
 * Fills a mixer's channels from a gain map and reads them back with or without mutes applied. Both
 * readers return an entry for every stem, using 1.0 where a channel is missing.
 */
#include "Models/LiveMixerState.h"

namespace marlo {

LiveMixerState::LiveMixerState(const LiveStemGains& gains) {
  for (const LiveStem s : allCases<LiveStem>()) {
    const auto it = gains.find(s);
    stems[s] = MixerChannelState{it != gains.end() ? it->second : 1.0f, false};
  }
}

LiveStemGains LiveMixerState::stemGains() const {
  LiveStemGains out;
  for (const LiveStem s : allCases<LiveStem>()) {
    const auto it = stems.find(s);
    out[s] = it != stems.end() ? it->second.gain : 1.0f;
  }
  return out;
}

LiveStemGains LiveMixerState::effectiveStemGains() const {
  LiveStemGains out;
  for (const LiveStem s : allCases<LiveStem>()) {
    const auto it = stems.find(s);
    // Muting leaves the stored gain alone: a muted stem at 0.8 gives 0.0 here and 0.8 from
    // stemGains().
    out[s] = it == stems.end() ? 1.0f : it->second.isMuted ? 0.0f : it->second.gain;
  }
  return out;
}

std::vector<MixerControl> MixerControl::controls(LiveSeparationType type) {
  std::vector<MixerControl> out{master()};
  for (const LiveStem s : marlo::stems(type)) out.push_back(stem(s));
  return out;
}

}  // namespace marlo
