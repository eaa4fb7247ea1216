#include "appkit/key_monitor.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace appkit {

std::unique_ptr<LocalKeyDownMonitor> LocalKeyDownMonitor::install(Handler handler) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return nullptr;
  std::unique_ptr<LocalKeyDownMonitor> monitor(new LocalKeyDownMonitor(std::move(handler)));
  app->installEventFilter(monitor.get());
  return monitor;
}

LocalKeyDownMonitor::~LocalKeyDownMonitor() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

// A key press reaches the application's filters first for the window, then again for each
// widget it is passed on to; consuming it at the first stop keeps it from every widget.
bool LocalKeyDownMonitor::eventFilter(QObject*, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !handler_) return false;
  return handler_(*static_cast<const QKeyEvent*>(event));
}

}  // namespace appkit
