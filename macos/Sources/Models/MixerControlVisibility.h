// Which mixer controls the user shows, and its storage.
//
// Keys: "com.marlo.live.visible-mixer-controls" (the ids of the visible controls, in allCases
// order; absent: every control visible) and "com.marlo.live.known-mixer-controls" (the ids that
// existed at the last save; absent: every control but instrumental, which was added later). A
// control that was not known at the last save is shown; once saved it is known and the user's
// choice for it sticks. Used on the main thread; the repository holds a reference to the
// user-defaults store, which must outlive it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Models/LiveMixerState.h"

namespace foundation {
class UserDefaults;
}

namespace marlo {

inline constexpr const char* kVisibleMixerControlsDefaultsKey = "com.marlo.live.visible-mixer-controls";
inline constexpr const char* kKnownMixerControlsDefaultsKey = "com.marlo.live.known-mixer-controls";

struct MixerControlVisibility {
  std::set<MixerControl> visibleControls;

  // Every control visible.
  static MixerControlVisibility all();
  // Without a stored list every control is visible. Otherwise the parsed stored ids (exact
  // match; unknown ids dropped, duplicates collapsed) plus every control missing from the
  // known list (absent: master, vocals, drums, bass, other).
  static MixerControlVisibility fromStoredValues(const std::optional<std::vector<std::string>>& storedValues,
                                                 const std::optional<std::vector<std::string>>& knownStoredValues);

  // The visible ids in allCases order.
  std::vector<std::string> storedValues() const;
  // The ids of all six controls in allCases order.
  static std::vector<std::string> knownStoredValues();

  bool operator==(const MixerControlVisibility&) const = default;
};

class MixerControlVisibilityRepository {
 public:
  explicit MixerControlVisibilityRepository(foundation::UserDefaults& userDefaults) : userDefaults_(&userDefaults) {}

  // Reads both keys as lists of texts (anything else counts as absent).
  MixerControlVisibility load() const;
  // Writes the visible ids and the full known list, replacing both.
  void save(const MixerControlVisibility& visibility) const;

 private:
  foundation::UserDefaults* userDefaults_;
};

}  // namespace marlo
