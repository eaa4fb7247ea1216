// The popover mixer's values: a gain and a mute for the master and each stem, and which
// controls a separation type shows.
//
// The store keeps one LiveMixerState per separation type and derives the desired state from
// it: the master's gain (0 while muted) and effectiveStemGains(). Gains are linear with 1.0 as
// unity; the value is not bounded here (the sliders bound what the user can set). Mixer state is
// not persisted. Plain values, used on the main thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/LiveStem.h"

namespace marlo {

struct MixerChannelState {
  float gain = 1.0f;
  bool isMuted = false;
  bool operator==(const MixerChannelState&) const = default;  // float comparison: NaN never equal
};

struct LiveMixerState {
  MixerChannelState master;
  // A stem without an entry counts as gain 1.0, not muted.
  std::map<LiveStem, MixerChannelState> stems;

  // Master at 1.0; every one of the five stems at its gain from `gains` (1.0 when absent);
  // nothing muted.
  explicit LiveMixerState(const LiveStemGains& gains = {});

  // All five stems: each gain, 1.0 for a missing entry; mutes ignored.
  LiveStemGains stemGains() const;
  // All five stems: 0 for a muted stem, else its gain, 1.0 for a missing entry. The master's
  // gain and mute are not applied.
  LiveStemGains effectiveStemGains() const;

  bool operator==(const LiveMixerState&) const = default;
};

// One mixer control: the master, or one stem. Ordered as allCases (master first, then the
// stems in LiveStem order), which is also the order of stored lists.
class MixerControl {
 public:
  static constexpr MixerControl master() { return MixerControl(); }
  static constexpr MixerControl stem(LiveStem s) { return MixerControl(s); }

  constexpr bool isMaster() const { return !stem_.has_value(); }
  constexpr std::optional<LiveStem> stem() const { return stem_; }

  // "master", or the stem's raw value.
  constexpr std::string_view id() const { return stem_ ? rawValue(*stem_) : std::string_view("master"); }
  // The control whose id is exactly `text`; nothing for any other text.
  static constexpr std::optional<MixerControl> fromID(std::string_view text) {
    if (text == "master") return master();
    if (const auto s = fromRawValue<LiveStem>(text)) return stem(*s);
    return std::nullopt;
  }

  // master, vocals, drums, bass, instrumental, other.
  static constexpr std::array<MixerControl, kLiveStemCount + 1> allCases() {
    std::array<MixerControl, kLiveStemCount + 1> out{};
    const auto all = marlo::allCases<LiveStem>();
    for (std::size_t i = 0; i < all.size(); ++i) out[i + 1] = stem(all[i]);
    return out;
  }
  // The controls a separation type shows, in display order: the master, then its stems.
  static std::vector<MixerControl> controls(LiveSeparationType type);

  constexpr bool operator==(const MixerControl&) const = default;
  // An absent stem (the master) orders before every stem.
  constexpr auto operator<=>(const MixerControl&) const = default;

 private:
  constexpr MixerControl() = default;
  constexpr explicit MixerControl(LiveStem s) : stem_(s) {}
  std::optional<LiveStem> stem_;
};

}  // namespace marlo
