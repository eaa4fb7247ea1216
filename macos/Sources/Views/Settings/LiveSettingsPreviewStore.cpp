/*
 * Records each action, then copies the current values, changes the copy and publishes it, so
 * observers see a whole new state instead of single field edits.
 */
#include "Views/Settings/LiveSettingsPreviewStore.h"

namespace marlo {

// Hands the observable both the stored values and their replacement, because the announcement must
// come before the write; assigning values_ directly would skip it.
void LiveSettingsPreviewStore::publish(const LiveSettingsViewState& values) { observable_.publish(values_, values); }

void LiveSettingsPreviewStore::setMixerControlVisible(bool visible, MixerControl control) {
  calls.push_back(std::string("setMixerControlVisible(") + (visible ? "true," : "false,") + std::string(control.id()) + ")");
  auto next = values_;
  // Showing a visible control or hiding a hidden one leaves the set unchanged, but is still
  // recorded and published.
  if (visible) {
    next.mixerControlVisibility.visibleControls.insert(control);
  } else {
    next.mixerControlVisibility.visibleControls.erase(control);
  }
  publish(next);
}

void LiveSettingsPreviewStore::setChunkSelection(LiveChunkSelection selection) {
  calls.push_back("setChunkSelection(" + selection.storedValue() + ")");
  auto next = values_;
  next.chunkSelection = selection;
  // The selection is held in two places, and both must change together or the picker and the
  // summary would disagree.
  next.chunkPreferenceSummary.selection = selection;
  publish(next);
}

void LiveSettingsPreviewStore::resetChunkLearning() {
  calls.push_back("resetChunkLearning");
  auto next = values_;
  next.chunkPreferenceSummary.hasLearning = false;
  publish(next);
}

void LiveSettingsPreviewStore::refreshChunkPreferenceSummary() {
  calls.push_back("refreshChunkPreferenceSummary");
  // The call has been recorded by now; without a prepared summary, nothing is published.
  if (!refreshedSummary) return;
  auto next = values_;
  next.chunkPreferenceSummary = *refreshedSummary;
  publish(next);
}

void LiveSettingsPreviewStore::setAnalyticsSharingEnabled(bool enabled) {
  calls.push_back(std::string("setAnalyticsSharingEnabled(") + (enabled ? "true" : "false") + ")");
  auto next = values_;
  next.isCollectionEnabled = enabled;
  publish(next);
}

}  // namespace marlo
