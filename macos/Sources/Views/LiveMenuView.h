// The mixer popover's content: the header with the status and the Live switch, the failure
// notice with its recovery buttons, the separation-type picker, the visible gain rows, the
// key-shift row and the developer section (see LiveMenuModel.h for what shows when).
//
// It holds no state of its own: every render reads the store's inputs and the developer flag,
// builds the model and applies it (under QSignalBlocker, never moving a slider being dragged).
// Renders happen at construction, on each coalesced refresh of the store's or the flag's
// observable, so a change announced before its write is drawn once, with the written value, and
// when the desktop's palette changes (status colours and symbols are picked from it).
//
// Actions, each one synchronous store call:
//   Live switch            setEnabledByUser(value); then the switch shows the store's isEnabled,
//                          so a refused enable (setup to finish) leaves it off; disabled while
//                          Live stops, it keeps the keyboard focus (appkit/keep_focus.h)
//   recovery button        performRecoveryAction(action, store)
//   picker option          setSeparationType(type)
//   stem row               setGain(value, stem), toggleMute(stem)
//   master row             the mixer state with the master gain narrowed to float, written with
//                          setMixerState(); then syncDesiredMixerState(), recordAnalyticsMixerState(),
//                          submit(false); its mute button toggleMasterMute()
//   key-shift stepper      setPitchShiftSemitones(value)
// When the developer flag turns false (not at construction), the key shift goes back to zero
// with setPitchShiftSemitones(0) on the flag's next refresh, even when it is already 0 and
// whether or not the popover is shown; a hide and a show within one turn still count as a hide.
// The flag's owner announces each change before writing it (Observable::publish).
//
// The widget is 330 wide; its height follows the content. Main thread only; the store and the
// flag's observable outlive it.
#pragma once

#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Localization/LiveStrings.h"
#include "Views/LiveMenuModel.h"
#include "Views/LiveMenuViewStore.h"

class QAbstractButton;
class QButtonGroup;
class QFrame;
class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace appkit {
class SwitchButton;
class SymbolView;
}  // namespace appkit

namespace marlo {

class LiveDeveloperSection;
class LiveGainRow;
class LiveKeyShiftRow;

inline constexpr int kLiveMenuWidth = 330;

class LiveMenuView final : public QWidget {
 public:
  LiveMenuView(LiveMenuViewStore& store, LiveDeveloperFlag developerFlag, LiveStrings strings, QWidget* parent = nullptr);
  ~LiveMenuView() override;

  // Reads the store and the flag and applies the model; what a refresh does.
  void render();
  // The click on a recovery button.
  void perform(LiveOperationalRecoveryAction action);

  const LiveMenuModel& model() const { return model_; }
  int renderCount() const { return renders_; }

  // 330 wide, as high as the content needs at that width (wrapped texts included).
  QSize sizeHint() const override;

  appkit::SwitchButton* liveSwitch() const { return liveSwitch_; }
  QAbstractButton* separationButton(LiveSeparationType type) const;
  QAbstractButton* recoveryButton(LiveOperationalRecoveryAction action) const;
  LiveGainRow* row(MixerControl control) const;
  LiveKeyShiftRow* keyShiftRow() const { return keyShift_; }
  LiveDeveloperSection* developerSection() const { return developer_; }

 private:
  void buildHeader(QVBoxLayout& root);
  void buildNotice(QVBoxLayout& root);
  void buildMixer(QVBoxLayout& root);
  void applyHeader(const LiveMenuModel& m);
  void applyNotice(const LiveMenuModel& m);
  void applyMixer(const LiveMenuModel& m);
  void rebuildRows(const std::vector<LiveGainRowModel>& rows);
  void setMasterGain(double gain);
  void noteDeveloperVisibility();
  void developerFlagRefreshed();

  LiveMenuViewStore& store_;
  LiveDeveloperFlag developerFlag_;
  LiveStrings strings_;
  LiveMenuModel model_;
  int renders_ = 0;
  bool lastDeveloperVisible_ = false;
  bool developerHidden_ = false;  // turned false since the last refresh of the flag

  appkit::SymbolView* statusSymbol_ = nullptr;
  QLabel* title_ = nullptr;
  QWidget* statusDot_ = nullptr;
  QLabel* statusLine_ = nullptr;
  QGraphicsOpacityEffect* statusFade_ = nullptr;
  appkit::SwitchButton* liveSwitch_ = nullptr;
  QWidget* notice_ = nullptr;
  QLabel* noticeText_ = nullptr;
  QHBoxLayout* noticeButtons_ = nullptr;
  std::vector<std::pair<LiveOperationalRecoveryAction, QAbstractButton*>> recoveryButtons_;
  QLabel* separationHeading_ = nullptr;
  QWidget* separationPicker_ = nullptr;
  QButtonGroup* separationGroup_ = nullptr;
  std::map<LiveSeparationType, QAbstractButton*> separationButtons_;
  QFrame* mixerDivider_ = nullptr;
  QLabel* mixerHeading_ = nullptr;
  QWidget* rowsBox_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  std::vector<std::pair<MixerControl, LiveGainRow*>> rows_;
  QFrame* keyShiftDivider_ = nullptr;
  LiveKeyShiftRow* keyShift_ = nullptr;
  QFrame* developerDivider_ = nullptr;
  LiveDeveloperSection* developer_ = nullptr;

  foundation::ObservationToken storeObservation_;
  foundation::ObservationToken flagWillChange_;
  foundation::ObservationToken flagObservation_;
};

}  // namespace marlo
