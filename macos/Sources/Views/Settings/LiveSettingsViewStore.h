// What the settings view reads and calls: the store's published values and five of its actions.
// The Live control store stands behind it in the application (App/Settings); tests and the
// gallery use LiveSettingsPreviewStore. Main thread only.
#pragma once

#include "Models/LiveChunkMode.h"
#include "Models/LiveMixerState.h"
#include "Views/Settings/LiveSettingsViewModel.h"
#include "foundation/observable.h"

namespace marlo {

class LiveSettingsViewStore {
 public:
  virtual ~LiveSettingsViewStore() = default;
  // Announces every change of the values below; the view redraws on its refresh.
  virtual foundation::Observable& observable() = 0;
  // The published values (the footer's version text is not the store's: left empty here).
  virtual LiveSettingsViewState state() const = 0;

  virtual void setMixerControlVisible(bool visible, MixerControl control) = 0;
  virtual void setChunkSelection(LiveChunkSelection selection) = 0;
  virtual void resetChunkLearning() = 0;
  virtual void refreshChunkPreferenceSummary() = 0;
  virtual void setAnalyticsSharingEnabled(bool enabled) = 0;
};

}  // namespace marlo
