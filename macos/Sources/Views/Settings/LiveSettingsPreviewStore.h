// A LiveSettingsViewStore over plain values, with no engine behind it: the gallery renders named
// states from it and the view tests use it as a recording fake.
//
// Every action is recorded as one line ("setMixerControlVisible(false,vocals)",
// "setChunkSelection(manual:chunk8X)", "resetChunkLearning", "refreshChunkPreferenceSummary",
// "setAnalyticsSharingEnabled(true)") and changes the values as the store would: announced
// first, then written. refreshChunkPreferenceSummary() publishes `refreshedSummary` when one is
// set (what the store would compute now). Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Views/Settings/LiveSettingsViewStore.h"
#include "dispatch/executor.h"

namespace marlo {

class LiveSettingsPreviewStore final : public LiveSettingsViewStore {
 public:
  explicit LiveSettingsPreviewStore(dispatch::Executor& executor, LiveSettingsViewState values = {})
      : observable_(executor), values_(std::move(values)) {}

  void publish(const LiveSettingsViewState& values);
  const LiveSettingsViewState& values() const { return values_; }

  std::optional<LiveChunkPreferenceSummary> refreshedSummary;
  std::vector<std::string> calls;

  foundation::Observable& observable() override { return observable_; }
  LiveSettingsViewState state() const override { return values_; }
  void setMixerControlVisible(bool visible, MixerControl control) override;
  void setChunkSelection(LiveChunkSelection selection) override;
  void resetChunkLearning() override;
  void refreshChunkPreferenceSummary() override;
  void setAnalyticsSharingEnabled(bool enabled) override;

 private:
  foundation::Observable observable_;
  LiveSettingsViewState values_;
};

}  // namespace marlo
