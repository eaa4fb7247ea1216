/*
 * Converts between the set of visible controls and the two id lists kept in user defaults. Loading
 * parses both lists and adds the controls that the known list lacks; saving writes both, which is
 * what lets a hidden control stay hidden at the next load. The set's ordering also fixes the order
 * of the stored ids.
 */
#include "Models/MixerControlVisibility.h"

#include "foundation/user_defaults.h"

namespace marlo {

namespace {

// An id that names no control is skipped without rejecting the rest: "vocals", "Vocals", "vocals"
// gives one control.
std::set<MixerControl> parse(const std::vector<std::string>& ids) {
  std::set<MixerControl> out;
  for (const auto& id : ids)
    if (const auto control = MixerControl::fromID(id)) out.insert(*control);
  return out;
}

}  // namespace

MixerControlVisibility MixerControlVisibility::all() {
  const auto every = MixerControl::allCases();
  return {std::set<MixerControl>(every.begin(), every.end())};
}

MixerControlVisibility MixerControlVisibility::fromStoredValues(
    const std::optional<std::vector<std::string>>& storedValues,
    const std::optional<std::vector<std::string>>& knownStoredValues) {
  // Only an absent list means everything is visible. An empty one is a real choice, and with a
  // full known list it keeps every control hidden.
  if (!storedValues) return all();
  MixerControlVisibility v{parse(*storedValues)};
  // Before instrumental existed the known list was not stored: those are the controls a user
  // could have hidden.
  const std::set<MixerControl> known =
      knownStoredValues ? parse(*knownStoredValues)
                        : std::set<MixerControl>{MixerControl::master(), MixerControl::stem(LiveStem::vocals),
                                                 MixerControl::stem(LiveStem::drums), MixerControl::stem(LiveStem::bass),
                                                 MixerControl::stem(LiveStem::other)};
  // Stored "master", "vocals" without a known list gives master, vocals and instrumental: drums is
  // known, so its absence means hidden, while instrumental is not known and is added.
  for (const auto& control : MixerControl::allCases())
    if (!known.contains(control)) v.visibleControls.insert(control);
  return v;
}

std::vector<std::string> MixerControlVisibility::storedValues() const {
  std::vector<std::string> out;
  for (const auto& control : visibleControls) out.emplace_back(control.id());  // the set is in allCases order
  return out;
}

std::vector<std::string> MixerControlVisibility::knownStoredValues() {
  std::vector<std::string> out;
  for (const auto& control : MixerControl::allCases()) out.emplace_back(control.id());
  return out;
}

MixerControlVisibility MixerControlVisibilityRepository::load() const {
  return MixerControlVisibility::fromStoredValues(userDefaults_->stringArray(kVisibleMixerControlsDefaultsKey),
                                                  userDefaults_->stringArray(kKnownMixerControlsDefaultsKey));
}

void MixerControlVisibilityRepository::save(const MixerControlVisibility& visibility) const {
  // The two keys belong together: with only the visible list written, a hidden instrumental could
  // still count as unknown and reappear at the next load.
  userDefaults_->set(kVisibleMixerControlsDefaultsKey, foundation::Value(visibility.storedValues()));
  userDefaults_->set(kKnownMixerControlsDefaultsKey, foundation::Value(MixerControlVisibility::knownStoredValues()));
}

}  // namespace marlo
