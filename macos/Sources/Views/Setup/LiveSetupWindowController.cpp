#include "Views/Setup/LiveSetupWindowController.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>

#include "Views/Setup/LiveSetupView.h"
#include "Views/Setup/LiveSetupWindowPlacement.h"
#include "appkit/close_keys.h"
#include "appkit/screen_fitted_window.h"

namespace marlo {

// A top-level window that tells its controller when it closes.
class LiveSetupWindowController::Window final : public appkit::ScreenFittedWindow {
 public:
  explicit Window(LiveSetupWindowController& controller)
      : appkit::ScreenFittedWindow(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
        controller_(controller) {
    appkit::closeOnEscapeAndCtrlW(*this);  // as the close button: the coordinator hears of it
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    controller_.windowWillClose();
  }

 private:
  LiveSetupWindowController& controller_;
};

LiveSetupWindowController::LiveSetupWindowController(std::shared_ptr<LiveSetupCoordinator> coordinator,
                                                     std::shared_ptr<LiveSetupApplicationMode> applicationMode,
                                                     LiveStrings strings, std::optional<std::filesystem::path> logoPath)
    : coordinator_(std::move(coordinator)),
      applicationMode_(std::move(applicationMode)),
      strings_(std::move(strings)),
      logoPath_(std::move(logoPath)) {}

LiveSetupWindowController::~LiveSetupWindowController() = default;

void LiveSetupWindowController::show() {
  if (applicationMode_ && applicationMode_->setActivationPolicy) {
    applicationMode_->setActivationPolicy(appkit::ActivationPolicy::regular);
  }
  const bool existed = window_ != nullptr;
  if (!existed) {
    auto window = std::make_unique<Window>(*this);
    window->setObjectName(QStringLiteral("setupWindow"));
    window->setWindowTitle(QString::fromStdString(strings_.text(LiveStringKey::setupTitle)));
    window->scrollArea()->setObjectName(QStringLiteral("setupScroll"));
    view_ = new LiveSetupView(*coordinator_, strings_, logoPath_);
    // Its full height where the pointer's screen has room, as tall as the screen allows below
    // that, scrolling what does not fit; not resizable by the user, as a window without the
    // resizable style.
    window->setPreferredHeight(kLiveSetupWindowHeight);
    window->setContent(view_);
    window->fitToScreen(activeScreen());
    window_ = window.get();
    owned_ = std::move(window);
  }
  if (window_->isMinimized()) window_->showNormal();
  if (existed) {
    window_->show();
    window_->raise();
    window_->activateWindow();
    return;
  }
  // Shown transparent, then placed and made opaque one turn later, once the window system has
  // given it its frame: it appears only in its final place.
  window_->setWindowOpacity(0.0);
  window_->show();
  window_->raise();
  window_->activateWindow();
  QMetaObject::invokeMethod(
      this,
      [controller = QPointer<LiveSetupWindowController>(this), window = QPointer<QWidget>(window_)] {
        if (!controller || !window) return;
        if (auto* fitted = dynamic_cast<appkit::ScreenFittedWindow*>(window.data())) fitted->fitToScreen(activeScreen());
        centerOnActiveScreen(*window);
        window->setWindowOpacity(1.0);
      },
      Qt::QueuedConnection);
}

void LiveSetupWindowController::orderOutWindow() {
  if (window_) window_->hide();
}

void LiveSetupWindowController::closeWindow() {
  if (window_) window_->close();
}

void LiveSetupWindowController::windowWillClose() { coordinator_->windowDidClose(); }

QScreen* LiveSetupWindowController::activeScreen() {
  const QPoint pointer = QCursor::pos();
  if (QScreen* under = QGuiApplication::screenAt(pointer)) return under;
  return QGuiApplication::primaryScreen();
}

void LiveSetupWindowController::centerOnActiveScreen(QWidget& window) {
  std::vector<LiveScreenArea> screens;
  const QScreen* primary = QGuiApplication::primaryScreen();
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect f = screen->geometry();
    const QRect v = screen->availableGeometry();
    screens.push_back({{f.x(), f.y(), f.width(), f.height()}, {v.x(), v.y(), v.width(), v.height()}, screen == primary});
  }
  const QPoint pointer = QCursor::pos();
  const QRect frame = window.frameGeometry();
  // Without screens the window keeps the platform's own placement.
  if (const auto origin = liveCentredWindowOrigin(screens, {pointer.x(), pointer.y()}, frame.width(), frame.height())) {
    window.move(origin->x, origin->y);  // move() places the frame's top-left corner
  }
}

}  // namespace marlo
