#include "appkit/tray_icon.h"

#include <QGuiApplication>
#include <QSystemTrayIcon>

namespace appkit {

TrayClick classifyTrayClick(TrayActivation reason, Qt::KeyboardModifiers modifiers) {
  switch (reason) {
    case TrayActivation::context:
      return TrayClick::context;
    case TrayActivation::trigger:
    case TrayActivation::unknown:
      return modifiers.testFlag(Qt::ControlModifier) ? TrayClick::context : TrayClick::primary;
    case TrayActivation::doubleClick:
    case TrayActivation::middleClick:
      return TrayClick::none;
  }
  return TrayClick::none;
}

namespace {

TrayActivation fromQt(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Context: return TrayActivation::context;
    case QSystemTrayIcon::DoubleClick: return TrayActivation::doubleClick;
    case QSystemTrayIcon::Trigger: return TrayActivation::trigger;
    case QSystemTrayIcon::MiddleClick: return TrayActivation::middleClick;
    case QSystemTrayIcon::Unknown: break;
  }
  return TrayActivation::unknown;
}

}  // namespace

QtTrayIcon::QtTrayIcon() = default;

QtTrayIcon::~QtTrayIcon() { hide(); }

TrayAvailability QtTrayIcon::availability() const {
  if (QSystemTrayIcon::isSystemTrayAvailable()) return TrayAvailability::ready;
  if (QGuiApplication::platformName() == QLatin1String("xcb")) return TrayAvailability::awaitingHost;
  return TrayAvailability::none;
}

void QtTrayIcon::show(const QIcon& icon, const QString& toolTip, ActivationHandler onActivated) {
  hide();
  icon_ = std::make_unique<QSystemTrayIcon>(icon);
  icon_->setToolTip(toolTip);
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                   [handler = std::move(onActivated)](QSystemTrayIcon::ActivationReason reason) {
                     if (handler) handler(fromQt(reason));
                   });
  icon_->show();
}

void QtTrayIcon::hide() {
  if (!icon_) return;
  icon_->hide();
  icon_.reset();
}

QRect QtTrayIcon::geometry() const {
  // An XEmbed icon waiting for a tray host is an unmapped window at 0,0: no place to hang from.
  if (!icon_ || !QSystemTrayIcon::isSystemTrayAvailable()) return QRect();
  return icon_->geometry();
}

}  // namespace appkit
