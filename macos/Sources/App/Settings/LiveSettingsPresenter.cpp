/*
 * Places and shows one long-lived settings window and connects its view to the control store.
 * makeLiveSettingsWindow() gives the window a first position, which the surface computes afresh at
 * the first showing; later showings only refit it. The store adapter caches nothing: it copies the
 * store's values into a new view state on each call and passes the actions straight on.
 */
#include "App/Settings/LiveSettingsPresenter.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>

#include "App/Store/LiveMenuStore.h"
#include "appkit/live_application.h"
#include "appkit/screen_fitted_window.h"

namespace marlo {

bool AppKitLiveSettingsWindowSurface::present() {
  if (!window_) return false;
  // Restored before the placement below, since show() does not clear the minimized state.
  if (window_->isMinimized()) window_->showNormal();
  // Another kind of widget is shown wherever it is, without being placed.
  if (auto* fitted = dynamic_cast<appkit::ScreenFittedWindow*>(window_.data())) {
    if (!shownBefore_) {
      // The first time on the screen under the pointer (where the tray menu was), centred.
      QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
      // screenAt() answers null when the pointer lies on no screen. Without a primary screen
      // either, the window is shown unplaced.
      if (!screen) screen = QGuiApplication::primaryScreen();
      if (screen) {
        fitted->fitToScreen(screen);
        // Measured after the fitting, which may change the size. A 400 x 600 frame on an available
        // area of 1920 x 1040 at the origin is centred with its corner at (760, 220), before
        // keepFrameInside() has its say.
        QRect frame(QPoint(0, 0), fitted->frameGeometry().size());
        frame.moveCenter(screen->availableGeometry().center());
        fitted->move(appkit::keepFrameInside(frame, screen->availableGeometry()));
      }
    } else {
      fitted->fitToScreen();  // where the user left it, kept on its screen
    }
  }
  shownBefore_ = true;
  window_->show();
  window_->raise();
  window_->activateWindow();
  return window_->isVisible();
}

// `app` is captured by reference and has to outlive the presenter.
LiveSettingsPresenter::LiveSettingsPresenter(std::shared_ptr<LiveSettingsWindowSurface> surface,
                                             appkit::LiveApplication& app)
    : LiveSettingsPresenter(std::move(surface), [&app] { app.activate(); }) {}

LiveSettingsPresenter::LiveSettingsPresenter(std::shared_ptr<LiveSettingsWindowSurface> surface, Action activateApplication)
    : surface_(std::move(surface)), activateApplication_(std::move(activateApplication)) {}

// Both parts are optional: without a surface the call still activates the application.
void LiveSettingsPresenter::present() {
  if (activateApplication_) activateApplication_();
  if (surface_) surface_->present();
}

std::unique_ptr<QWidget> makeLiveSettingsWindow(std::unique_ptr<QWidget> content, const LiveStrings& strings) {
  auto window = std::make_unique<appkit::ScreenFittedWindow>(Qt::Window | Qt::CustomizeWindowHint |
                                                             Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  window->setObjectName(QStringLiteral("settingsWindow"));
  window->scrollArea()->setObjectName(QStringLiteral("settingsScroll"));
  window->setWindowTitle(QString::fromStdString(strings.text(LiveStringKey::menuSettings)));
  // The content's size within the screen, following the content; what does not fit scrolls.
  QScreen* screen = QGuiApplication::primaryScreen();
  // The unique_ptr gives the content up here, so the window is responsible for it from now on.
  // This precedes the fitting, which needs the content's size.
  if (content) window->setContent(content.release());
  if (screen) {
    window->fitToScreen(screen);
    // The window has not been shown yet, so its decorations are not known; the plain size serves
    // until the surface centres the real frame.
    QRect frame(QPoint(0, 0), window->size());
    frame.moveCenter(screen->availableGeometry().center());
    window->move(appkit::keepFrameInside(frame, screen->availableGeometry()));
  }
  return window;
}

foundation::Observable& LiveMenuStoreSettings::observable() { return store_.observable(); }

// A copy by value, so a view has to ask again after the observable announces a change.
LiveSettingsViewState LiveMenuStoreSettings::state() const {
  LiveSettingsViewState s;
  s.separationType = store_.separationType();
  s.mixerControlVisibility = store_.mixerControlVisibility();
  s.chunkSelection = store_.chunkSelection();
  s.chunkPreferenceSummary = store_.chunkPreferenceSummary();
  s.didResetChunkLearningWhileLive = store_.didResetChunkLearningWhileLive();
  s.isCollectionEnabled = store_.analyticsSharingStore().isCollectionEnabled();
  return s;
}

void LiveMenuStoreSettings::setMixerControlVisible(bool visible, MixerControl control) {
  store_.setMixerControlVisible(visible, control);
}
void LiveMenuStoreSettings::setChunkSelection(LiveChunkSelection selection) { store_.setChunkSelection(selection); }
void LiveMenuStoreSettings::resetChunkLearning() { store_.resetChunkLearning(); }
void LiveMenuStoreSettings::refreshChunkPreferenceSummary() { store_.refreshChunkPreferenceSummary(); }
void LiveMenuStoreSettings::setAnalyticsSharingEnabled(bool enabled) { store_.setAnalyticsSharingEnabled(enabled); }

}  // namespace marlo
