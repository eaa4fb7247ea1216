// The settings window: made once at launch, hidden until asked for, and brought to the front by
// the context menu's settings command.
//
//   LiveSettingsPresenter::present()        activateApplication(), then surface.present(); the
//                                           surface's answer is not used
//   AppKitLiveSettingsWindowSurface::present()
//       no window ─▶ false
//       minimized ─▶ showNormal()
//       first time ─▶ fitted to the screen under the pointer and centred there
//       later      ─▶ fitted again where the user left it, kept inside its screen
//       show(), raise(), activateWindow() (the window manager may refuse focus)
//       ─▶ isVisible()
//
// The window is its content's size (the content's sizeHint: 400 wide, as high as the form needs,
// followed whenever the content changes, such as when the reset note appears; no resizing)
// within the screen's available geometry: on a screen too low for the form the rest scrolls
// (appkit/screen_fitted_window.h). Titled and closable only, titled "menu.settings", centred on
// the primary screen when it is made, and never destroyed by a close (its close button, Escape or
// Ctrl+W): closing hides it, and the next present()
// shows the same window where the user left it. The application must keep running
// when it closes (QApplication::setQuitOnLastWindowClosed(false)). Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "Localization/LiveStrings.h"
#include "Views/Settings/LiveSettingsViewStore.h"

namespace appkit {
class LiveApplication;
}

namespace marlo {

class LiveMenuStore;

inline constexpr int kLiveSettingsWindowWidth = 400;

class LiveSettingsWindowSurface {
 public:
  virtual ~LiveSettingsWindowSurface() = default;
  // True when the window is visible afterwards.
  virtual bool present() = 0;
};

class AppKitLiveSettingsWindowSurface final : public LiveSettingsWindowSurface {
 public:
  // `window` may be null or go away; present() then answers false.
  explicit AppKitLiveSettingsWindowSurface(QWidget* window) : window_(window) {}
  bool present() override;
  QWidget* window() const { return window_; }

 private:
  QPointer<QWidget> window_;
  bool shownBefore_ = false;
};

class LiveSettingsPresenter {
 public:
  using Action = std::function<void()>;
  // Activation defaults to app.activate(), which activates the application ignoring others.
  LiveSettingsPresenter(std::shared_ptr<LiveSettingsWindowSurface> surface, appkit::LiveApplication& app);
  LiveSettingsPresenter(std::shared_ptr<LiveSettingsWindowSurface> surface, Action activateApplication);

  void present();

 private:
  std::shared_ptr<LiveSettingsWindowSurface> surface_;
  Action activateApplication_;
};

// The settings window around `content` (the settings view), made as described above.
std::unique_ptr<QWidget> makeLiveSettingsWindow(std::unique_ptr<QWidget> content, const LiveStrings& strings);

// The settings view's store over the Live control store: its published values (collection
// from its consent store) and its actions. `store` outlives the adapter.
class LiveMenuStoreSettings final : public LiveSettingsViewStore {
 public:
  explicit LiveMenuStoreSettings(LiveMenuStore& store) : store_(store) {}

  foundation::Observable& observable() override;
  LiveSettingsViewState state() const override;
  void setMixerControlVisible(bool visible, MixerControl control) override;
  void setChunkSelection(LiveChunkSelection selection) override;
  void resetChunkLearning() override;
  void refreshChunkPreferenceSummary() override;
  void setAnalyticsSharingEnabled(bool enabled) override;

 private:
  LiveMenuStore& store_;
};

}  // namespace marlo
