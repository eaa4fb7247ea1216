// The setup window: made at the first show() and kept for the life of the process, shown on the
// screen under the pointer, reporting its closing to the coordinator.
//
//   show()            regular activation policy; make the window if there is none (640 wide,
//                     690 tall where the screen's available geometry has room for that with the
//                     title bar, else as tall and as wide as it has, at any scale factor; the
//                     setup view is centred in it and what does not fit scrolls
//                     (appkit/screen_fitted_window.h); titled and
//                     closable only, not resizable, titled "setup.title", not deleted on
//                     close); showNormal() if minimized; an existing window comes to the front
//                     where it was; a new one is shown at opacity 0 and one queued call (holding
//                     the controller and the window weakly) fits it to the pointer's screen once
//                     the window system has given it its frame, centres it
//                     (LiveSetupWindowPlacement.h) and sets opacity 1
//   orderOutWindow()  hide(); the window and its place stay, the policy is left as it is
//   closeWindow()     close(): the window's close event reports windowDidClose() to the
//                     coordinator, like a close by the user (hidden or not), once per close
//
// Escape and Ctrl+W close the window as its close button does.
//
// The policy stays regular after the window hides or closes; the mixer's close turns it back to
// accessory. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

class QScreen;

#include <filesystem>
#include <memory>
#include <optional>

#include "Localization/LiveStrings.h"
#include "Setup/LiveSetupCoordinator.h"
#include "Views/Setup/LiveSetupApplicationMode.h"

namespace marlo {

class LiveSetupView;

inline constexpr int kLiveSetupWindowWidth = 640;
inline constexpr int kLiveSetupWindowHeight = 690;

class LiveSetupWindowController final : public QObject, public LiveSetupWindowPresenting {
 public:
  // `logoPath`: the bundle's "MarloLive.png", when it has one.
  LiveSetupWindowController(std::shared_ptr<LiveSetupCoordinator> coordinator,
                            std::shared_ptr<LiveSetupApplicationMode> applicationMode, LiveStrings strings,
                            std::optional<std::filesystem::path> logoPath);
  ~LiveSetupWindowController() override;

  void show() override;
  void orderOutWindow() override;
  void closeWindow() override;

  QWidget* window() const { return window_; }
  LiveSetupView* view() const { return view_; }

  // Places `window` as a new setup window is placed; exposed for tests.
  static void centerOnActiveScreen(QWidget& window);
  // The screen under the pointer, else the primary one.
  static QScreen* activeScreen();

 private:
  class Window;
  void windowWillClose();

  std::shared_ptr<LiveSetupCoordinator> coordinator_;
  std::shared_ptr<LiveSetupApplicationMode> applicationMode_;
  LiveStrings strings_;
  std::optional<std::filesystem::path> logoPath_;
  QPointer<QWidget> window_;
  LiveSetupView* view_ = nullptr;
  std::unique_ptr<QWidget> owned_;  // the window, kept after a close
};

}  // namespace marlo
