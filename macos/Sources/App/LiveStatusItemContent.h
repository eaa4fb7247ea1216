// The popover's root and the context menu's links, bound to the application's objects.
//
// makeLiveStatusItemContent() builds the mixer popover (LiveMenuView) over the store, through
// LiveMenuStoreBinding, the store seen as the view's narrow LiveMenuViewStore: the Live switch
// passes the start reason "user_toggle", the recovery actions' pages open through the external
// URL opener without a completion, and the permission recovery's waiting flag is the store's.
// The widget it returns owns the binding; the store, the opener and the flag's observable
// outlive it.
//
// makeLiveSupportLink() and liveVersionText() are what the status item's context menu takes:
// the support page for the language resolved afresh at each choice, opened as "open-support",
// and the version line of the bundle.
//
// Main thread only.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "App/LiveStatusItemContextMenu.h"
#include "App/Store/LiveMenuStore.h"
#include "Localization/LiveStrings.h"
#include "Support/LiveExternalURLOpening.h"
#include "Views/LiveMenuView.h"
#include "Views/LiveMenuViewStore.h"
#include "foundation/bundle.h"

namespace marlo {

class LiveMenuStoreBinding final : public LiveMenuViewStore {
 public:
  LiveMenuStoreBinding(LiveMenuStore& store, LiveExternalURLOpening& opener) : store_(store), opener_(opener) {}

  foundation::Observable& observable() override { return store_.observable(); }
  LiveMenuInputs inputs() const override;
  void setEnabledByUser(bool enabled) override;
  void setSeparationType(LiveSeparationType type) override { store_.setSeparationType(type); }
  void setGain(double gain, LiveStem stem) override { store_.setGain(gain, stem); }
  void toggleMute(LiveStem stem) override { store_.toggleMute(stem); }
  void toggleMasterMute() override { store_.toggleMasterMute(); }
  void setPitchShiftSemitones(std::int64_t semitones) override { store_.setPitchShiftSemitones(semitones); }
  void setMixerState(const LiveMixerState& mixer) override { store_.setMixerState(mixer); }
  void syncDesiredMixerState() override { store_.syncDesiredMixerState(); }
  void recordAnalyticsMixerState() override { store_.recordAnalyticsMixerState(); }
  void submit(bool immediate) override { store_.submit(immediate); }

  bool isLiveSetupIncomplete() const override { return store_.isLiveSetupIncomplete(); }
  void presentLiveSetup() override { store_.presentLiveSetup(); }
  void setWaitingForSettingsReturn(bool waiting) override;
  void requestRetry(const std::string& telemetryMessage, const std::string& telemetryOperation) override {
    store_.requestRetry(telemetryMessage, telemetryOperation);
  }
  void openSystemAudioSettings(bool allowsAutomaticRetry) override { store_.openSystemAudioSettings(allowsAutomaticRetry); }
  void openExternalURL(const std::string& url, const std::string& operation) override { opener_.open(url, operation, {}); }

 private:
  LiveMenuStore& store_;
  LiveExternalURLOpening& opener_;
};

// The popover's content: a widget holding the binding and the mixer view.
class LiveStatusItemContent final : public QWidget {
 public:
  LiveStatusItemContent(std::unique_ptr<LiveMenuViewStore> store, LiveDeveloperFlag developerFlag, LiveStrings strings);
  ~LiveStatusItemContent() override;
  LiveMenuView& view() const { return *view_; }

 private:
  std::unique_ptr<LiveMenuViewStore> store_;  // outlives the view, which is deleted first
  LiveMenuView* view_;
};

std::unique_ptr<LiveStatusItemContent> makeLiveStatusItemContent(LiveMenuStore& store, LiveExternalURLOpening& opener,
                                                                 LiveDeveloperFlag developerFlag,
                                                                 LiveStrings strings = LiveStrings::current());

LiveStatusItemContextMenu::SupportLink makeLiveSupportLink(LiveExternalURLOpening& opener, const foundation::Bundle& bundle);
std::optional<std::string> liveVersionText(const foundation::Bundle& bundle);

}  // namespace marlo
