// The settings window's content (see LiveSettingsViewModel.h for what it shows): 400 wide, the
// form 360 wide inside a 20-point inset, its height from the content: sizeHint() is the height
// the content needs at that width, wrapped captions included, and the window takes it.
//
// It holds no state of its own: every render reads the store, builds the model and applies it
// under QSignalBlocker, so showing a value never reports it back. Renders happen at
// construction, on each coalesced refresh of the store's observable, when the desktop's palette
// changes (link colours and focus frames are picked from it), and in showEvent right after
// refreshChunkPreferenceSummary(), so the next-start line is current before the first paint of
// every appearance. The checkboxes are rebuilt when the list of controls changes (a new
// separation type).
//
// Actions, each one synchronous store call:
//   checkbox         setMixerControlVisible(checked, control)
//   chunk picker     setChunkSelection(option)
//   reset button     resetChunkLearning()
//   analytics box    setAnalyticsSharingEnabled(checked)
//   terms, privacy   the workspace opener with the page's address; a page that does not open is
//                    the desktop's business (nothing logged or reported); each link is one Tab
//                    stop, opened by a click, Return or Space
//
// The Tab order follows the page from top to bottom (checkboxes, picker, reset, analytics, the
// two links); the window's first focus is the top one.
//
// Main thread only; the store and the opener outlive the view.
#pragma once

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "Localization/LiveStrings.h"
#include "Views/Settings/LiveSettingsViewModel.h"
#include "Views/Settings/LiveSettingsViewStore.h"
#include "appkit/workspace_opener.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace marlo {

inline constexpr int kLiveSettingsViewWidth = 400;

// The footer's inputs, fixed for the process.
struct LiveSettingsFooter {
  std::optional<std::string> versionText;  // LiveAppVersion::displayText of the main bundle
  std::string termsURL;                     // LiveLegalLinks::shared()
  std::string privacyURL;
};

class LiveSettingsView final : public QWidget {
 public:
  LiveSettingsView(LiveSettingsViewStore& store, LiveSettingsFooter footer, appkit::WorkspaceOpener& opener,
                   LiveStrings strings, QWidget* parent = nullptr);
  ~LiveSettingsView() override;

  void render();
  const LiveSettingsViewModel& model() const { return model_; }

  // 400 wide, as high as the content needs at that width.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  int renderCount() const { return renders_; }

  QCheckBox* checkbox(MixerControl control) const;
  std::vector<QCheckBox*> checkboxes() const;
  QComboBox* chunkPicker() const { return chunkPicker_; }
  QLabel* nextStartValue() const { return nextStartValue_; }
  QPushButton* resetButton() const { return resetButton_; }
  QLabel* resetNote() const { return resetNote_; }
  QCheckBox* analyticsCheckbox() const { return analytics_; }
  QLabel* versionLabel() const { return version_; }
  QLabel* termsLink() const { return terms_; }
  QLabel* privacyLink() const { return privacy_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void buildMixerSection(QVBoxLayout& root);
  void buildPerformanceSection(QVBoxLayout& root);
  void buildAnalyticsSection(QVBoxLayout& root);
  void buildFooter(QVBoxLayout& root);
  void applyCheckboxes(const LiveSettingsViewModel& m);
  void applyTabOrder();

  LiveSettingsViewStore& store_;
  LiveSettingsFooter footer_;
  appkit::WorkspaceOpener& opener_;
  LiveStrings strings_;
  LiveSettingsViewModel model_;
  int renders_ = 0;

  QLabel* mixerHeading_ = nullptr;
  QWidget* checkboxBox_ = nullptr;
  QVBoxLayout* checkboxLayout_ = nullptr;
  std::vector<std::pair<MixerControl, QCheckBox*>> checkboxes_;
  QLabel* performanceHeading_ = nullptr;
  QLabel* chunkTitle_ = nullptr;
  QComboBox* chunkPicker_ = nullptr;
  QLabel* nextStartTitle_ = nullptr;
  QLabel* nextStartValue_ = nullptr;
  QLabel* explanation_ = nullptr;
  QPushButton* resetButton_ = nullptr;
  QLabel* resetNote_ = nullptr;
  QCheckBox* analytics_ = nullptr;
  QLabel* analyticsPrompt_ = nullptr;
  QLabel* version_ = nullptr;
  QLabel* terms_ = nullptr;
  QLabel* dot_ = nullptr;
  QLabel* privacy_ = nullptr;

  foundation::ObservationToken observation_;
};

}  // namespace marlo
