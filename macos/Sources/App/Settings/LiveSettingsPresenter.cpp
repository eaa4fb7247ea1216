#include "App/Settings/LiveSettingsPresenter.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "App/Store/LiveMenuStore.h"
#include "appkit/live_application.h"

namespace marlo {

bool AppKitLiveSettingsWindowSurface::present() {
  if (!window_) return false;
  if (window_->isMinimized()) window_->showNormal();
  window_->show();
  window_->raise();
  window_->activateWindow();
  return window_->isVisible();
}

LiveSettingsPresenter::LiveSettingsPresenter(std::shared_ptr<LiveSettingsWindowSurface> surface,
                                             appkit::LiveApplication& app)
    : LiveSettingsPresenter(std::move(surface), [&app] { app.activate(); }) {}

LiveSettingsPresenter::LiveSettingsPresenter(std::shared_ptr<LiveSettingsWindowSurface> surface, Action activateApplication)
    : surface_(std::move(surface)), activateApplication_(std::move(activateApplication)) {}

void LiveSettingsPresenter::present() {
  if (activateApplication_) activateApplication_();
  if (surface_) surface_->present();
}

std::unique_ptr<QWidget> makeLiveSettingsWindow(std::unique_ptr<QWidget> content, const LiveStrings& strings) {
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                       Qt::WindowCloseButtonHint);
  window->setObjectName(QStringLiteral("settingsWindow"));
  window->setWindowTitle(QString::fromStdString(strings.text(LiveStringKey::menuSettings)));
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  // The window takes the content's preferred size and follows it; nothing to scroll, nothing cut.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  if (content) layout->addWidget(content.release(), 0, Qt::AlignTop | Qt::AlignHCenter);
  layout->activate();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), window->size());
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  return window;
}

foundation::Observable& LiveMenuStoreSettings::observable() { return store_.observable(); }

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
