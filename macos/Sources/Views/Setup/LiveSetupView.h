// The setup window's content: the header with the logo, the two requirement rows and, while the
// analytics policy asks for consent, the privacy section (LiveSetupViewModel.h says what each
// shows). 640 wide; a vertical stack, spacing 22, padded by 28.
//
// It holds no state: every render reads the coordinator (and its consent store's choice), builds
// the model and applies it under QSignalBlocker. Renders happen at construction and on each
// coalesced refresh of the coordinator's observable; setAnalyticsSharing() announces before the
// consent store records the choice, so the refresh draws the recorded choice.
//
// Controls, each one call on the coordinator, never cancelled:
//   "setup.system_audio.enable", "action.check_again"   enableSystemAudio()
//   "action.open_system_settings"                       actions().openSystemAudioSettings(), only
//                                                       while the state is still denied
//   "setup.ready.open", "action.try_again"              openMarloLive()
//   the analytics switch                                setAnalyticsSharing(on)
// A step's button pressed from the keyboard hands the focus on: to its row's next button
// ("Check Again" after a denial) or, when the step is done, to the next step's button.
//
// The logo is the PNG at `logoPath` scaled into 72 by 72; when there is none, or it does not load
// as an image, the symbol "waveform.circle.fill" at 58 in red on red at 25 %. Main thread only;
// the coordinator outlives the view.
#pragma once

#include <QWidget>

#include <filesystem>
#include <optional>

#include "Localization/LiveStrings.h"
#include "Setup/LiveSetupCoordinator.h"
#include "Views/Setup/LiveSetupViewModel.h"

class QAbstractButton;
class QLabel;

namespace appkit {
class SwitchButton;
}

namespace marlo {

class LiveSetupPanel;
class LiveSetupRequirementRow;

inline constexpr int kLiveSetupViewWidth = 640;
inline constexpr const char* kSetupLogoResourceName = "MarloLive";
inline constexpr const char* kSetupLogoResourceType = "png";

// What the view shows of the coordinator.
LiveSetupViewState liveSetupViewState(LiveSetupCoordinator& coordinator);

class LiveSetupView final : public QWidget {
 public:
  LiveSetupView(LiveSetupCoordinator& coordinator, LiveStrings strings, std::optional<std::filesystem::path> logoPath,
                QWidget* parent = nullptr);
  ~LiveSetupView() override;

  void render();
  const LiveSetupViewModel& model() const { return model_; }
  int renderCount() const { return renders_; }

  // The logo: "symbolName" is "waveform.circle.fill" for the fallback, empty for the image.
  QWidget* logo() const { return logo_; }
  LiveSetupRequirementRow* systemAudioRow() const { return systemAudio_; }
  LiveSetupRequirementRow* readyRow() const { return ready_; }
  QWidget* privacySection() const;
  appkit::SwitchButton* privacySwitch() const { return privacySwitch_; }

 private:
  LiveSetupCoordinator& coordinator_;
  LiveStrings strings_;
  LiveSetupViewModel model_;
  int renders_ = 0;

  QWidget* logo_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  LiveSetupRequirementRow* systemAudio_ = nullptr;
  LiveSetupRequirementRow* ready_ = nullptr;
  LiveSetupPanel* privacy_ = nullptr;
  QLabel* privacyTitle_ = nullptr;
  QLabel* privacySwitchTitle_ = nullptr;
  appkit::SwitchButton* privacySwitch_ = nullptr;
  QLabel* privacyDescription_ = nullptr;

  foundation::ObservationToken observation_;
};

}  // namespace marlo
