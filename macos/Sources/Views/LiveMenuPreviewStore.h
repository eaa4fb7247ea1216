// A LiveMenuViewStore over plain values, with no engine behind it: the popover gallery renders
// named states from it, the tray smoke shows it, and the view tests use it as a recording fake.
//
// Every action is recorded as one line ("setEnabled(true,user_toggle)", "setGain(0.5,vocals)",
// "toggleMasterMute", "setMixerState(master=0.25)", "submit(false)", "open <url> <operation>",
// ...) and, where the store would change a published value, changes `values` the same way:
// announced first, then written, so views redraw once on the executor's next turn. As in the real
// store, an enable while setupIncomplete only presents setup and changes nothing.
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "Views/LiveMenuViewStore.h"
#include "dispatch/executor.h"

namespace marlo {

class LiveMenuPreviewStore final : public LiveMenuViewStore {
 public:
  explicit LiveMenuPreviewStore(dispatch::Executor& executor) : observable_(executor) {}

  // Changes the values as a new publication would (announce, write).
  void publish(const LiveMenuInputs& values);
  const LiveMenuInputs& values() const { return values_; }

  bool setupIncomplete = false;
  bool waitingForSettingsReturn = false;
  std::vector<std::string> calls;

  foundation::Observable& observable() override { return observable_; }
  LiveMenuInputs inputs() const override { return values_; }
  void setEnabledByUser(bool enabled) override;
  void setSeparationType(LiveSeparationType type) override;
  void setGain(double gain, LiveStem stem) override;
  void toggleMute(LiveStem stem) override;
  void toggleMasterMute() override;
  void setPitchShiftSemitones(std::int64_t semitones) override;
  void setMixerState(const LiveMixerState& mixer) override;
  void syncDesiredMixerState() override;
  void recordAnalyticsMixerState() override;
  void submit(bool immediate) override;

  bool isLiveSetupIncomplete() const override { return setupIncomplete; }
  void presentLiveSetup() override;
  void setWaitingForSettingsReturn(bool waiting) override;
  void requestRetry(const std::string& telemetryMessage, const std::string& telemetryOperation) override;
  void openSystemAudioSettings(bool allowsAutomaticRetry) override;
  void openExternalURL(const std::string& url, const std::string& operation) override;

 private:
  foundation::Observable observable_;
  LiveMenuInputs values_;
};

}  // namespace marlo
