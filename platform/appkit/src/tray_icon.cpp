#include "appkit/tray_icon.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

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

bool onXcb() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Where the X server has put a docked icon window, in Qt's global coordinates; nothing while the
// window is still a child of the root (not docked), not viewable, not yet wholly on a screen (a
// host may embed it before it has laid its panel out: trayer's socket starts at -1,-1), or the
// server cannot say.
std::optional<QRect> dockedGeometry(const QWidget& window) {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  const auto id = static_cast<xcb_window_t>(window.internalWinId());
  if (connection == nullptr || id == XCB_WINDOW_NONE) return std::nullopt;
  const Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr));
  if (!tree || tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) return std::nullopt;
  const Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, id), nullptr));
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
  const Reply<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(connection, xcb_translate_coordinates(connection, id, tree->root, 0, 0), nullptr));
  const Reply<xcb_get_geometry_reply_t> size(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr));
  if (!origin || !size || size->width == 0 || size->height == 0) return std::nullopt;
  // The server counts device pixels; Qt's global coordinates are device-independent.
  const qreal ratio = window.devicePixelRatioF() > 0 ? window.devicePixelRatioF() : 1.0;
  const QRect place =
      QRectF(origin->dst_x / ratio, origin->dst_y / ratio, size->width / ratio, size->height / ratio).toAlignedRect();
  const QList<QScreen*> screens = QGuiApplication::screens();
  const bool onScreen =
      std::any_of(screens.begin(), screens.end(), [&](const QScreen* s) { return s->geometry().contains(place); });
  if (!onScreen) return std::nullopt;
  return place;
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
  xembedAtShow_ = onXcb() && !QSystemTrayIcon::isSystemTrayAvailable();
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

QWidget* QtTrayIcon::xembedWindow() const {
  if (!icon_ || !onXcb()) return nullptr;
  // Qt's own window class for an XEmbed icon; a hidden one is an earlier icon on its way out.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) return w;
  }
  return nullptr;
}

QRect QtTrayIcon::geometry() const {
  // An XEmbed icon waiting for a tray host is an unmapped window at 0,0: no place to hang from.
  if (!icon_ || !QSystemTrayIcon::isSystemTrayAvailable()) return QRect();
  if (const QWidget* window = xembedWindow()) return dockedGeometry(*window).value_or(QRect());
  if (xembedAtShow_) return QRect();  // the tray has just appeared; Qt has not made the window yet
  return icon_->geometry();
}

bool QtTrayIcon::isAwaitingGeometry() const {
  if (!icon_ || !onXcb()) return false;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return true;  // XEmbed, no host yet
  if (const QWidget* window = xembedWindow()) return !dockedGeometry(*window).has_value();
  return xembedAtShow_;  // a StatusNotifierItem never says where it is
}

}  // namespace appkit
