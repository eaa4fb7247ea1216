// What the popover needs of the store, and nothing more: the published values as one
// LiveMenuInputs, the observable that announces their changes, and the actions behind its
// controls. The application adapts LiveMenuStore to it (with the external URL opener for the
// recovery actions' pages); tests and the gallery use LiveMenuPreviewStore.
//
// Main thread only, like the store.
#pragma once

#include <cstdint>

#include "Models/LiveRecoveryActions.h"
#include "Views/LiveMenuModel.h"
#include "foundation/binding.h"
#include "foundation/observable.h"

namespace marlo {

class LiveMenuViewStore : public LiveRecoveryActionTarget {
 public:
  virtual foundation::Observable& observable() = 0;
  // The published values at this moment; isDeveloperSectionVisible is the view's to fill in.
  virtual LiveMenuInputs inputs() const = 0;

  // The Live switch: the store's setEnabled(enabled) with the start reason "user_toggle".
  virtual void setEnabledByUser(bool enabled) = 0;
  virtual void setSeparationType(LiveSeparationType type) = 0;
  virtual void setGain(double gain, LiveStem stem) = 0;
  virtual void toggleMute(LiveStem stem) = 0;
  virtual void toggleMasterMute() = 0;
  virtual void setPitchShiftSemitones(std::int64_t semitones) = 0;
  // The master slider writes the mixer state itself, then syncs, records and submits.
  virtual void setMixerState(const LiveMixerState& mixer) = 0;
  virtual void syncDesiredMixerState() = 0;
  virtual void recordAnalyticsMixerState() = 0;
  virtual void submit(bool immediate) = 0;
};

// The developer section's flag: its value and the observable that announces its changes (the
// menu presentation's).
struct LiveDeveloperFlag {
  foundation::Observable* observable = nullptr;  // may be null: the flag never changes
  foundation::Binding<bool> isVisible = foundation::Binding<bool>::constant(false);
};

}  // namespace marlo
