// The tray icon itself, behind a small interface so the surface can be tested without a tray.
//
// QtTrayIcon wraps QSystemTrayIcon. Qt picks the protocol when the icon is created: a
// StatusNotifierItem over D-Bus when a watcher is registered on the session bus (KDE Plasma, the
// GNOME AppIndicator extension, most Wayland panels), otherwise an XEmbed icon on xcb (trayer,
// Xfce, MATE, Cinnamon). An XEmbed icon docks whenever a tray host appears, so on xcb the icon is
// worth showing even before there is one.
//
// Clicks: Qt reports an activation with a reason; the X11 tray fires on press. The reason and the
// keyboard modifiers at that moment decide what the click means (classifyTrayClick). The context
// menu is never attached with setContextMenu: Qt would then pop it up on its own, before the
// popover has been closed.
//
// Main thread only.
#pragma once

#include <QIcon>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>

class QSystemTrayIcon;
class QWidget;

namespace appkit {

// Qt's activation reasons, without pulling QSystemTrayIcon into every header.
enum class TrayActivation { unknown, context, doubleClick, trigger, middleClick };

enum class TrayClick { none, primary, context };

// Context is the context click; Trigger and Unknown are primary unless Ctrl is held (the
// Control-click of a one-button mouse), which makes them context clicks; double and middle
// clicks do nothing (a double click also sends its first click as a Trigger).
TrayClick classifyTrayClick(TrayActivation reason, Qt::KeyboardModifiers modifiers);

enum class TrayAvailability {
  none,          // no tray here (the offscreen platform, Wayland without a StatusNotifier watcher)
  awaitingHost,  // xcb without a tray host yet: the icon docks when one starts
  ready,
};

class TrayIcon {
 public:
  using ActivationHandler = std::function<void(TrayActivation)>;
  virtual ~TrayIcon() = default;
  virtual TrayAvailability availability() const = 0;
  // Shows the icon; `onActivated` is called for each activation until hide().
  virtual void show(const QIcon& icon, const QString& toolTip, ActivationHandler onActivated) = 0;
  // Removes the icon from the tray. Does nothing when it is not shown.
  virtual void hide() = 0;
  // The icon's place on screen in global coordinates; empty while undocked and on
  // StatusNotifierItem hosts, which do not say.
  virtual QRect geometry() const = 0;
  // Shown, and geometry() will say where once a tray host has docked the icon (an XEmbed icon
  // without a host yet, or not yet embedded by it). False where the place is never told.
  virtual bool isAwaitingGeometry() const { return false; }
};

class QtTrayIcon final : public TrayIcon {
 public:
  QtTrayIcon();
  ~QtTrayIcon() override;

  TrayAvailability availability() const override;
  void show(const QIcon& icon, const QString& toolTip, ActivationHandler onActivated) override;
  void hide() override;
  // An XEmbed icon's place is read from the X server: the icon counts as docked once its window
  // has been reparented into the tray host's, and its place is then the window's origin in the
  // root window. Before that Qt reports the unmapped window's 0,0, a place that does not exist.
  QRect geometry() const override;
  bool isAwaitingGeometry() const override;

 private:
  // Qt's window of an XEmbed icon; null on StatusNotifierItem hosts and before a tray exists.
  QWidget* xembedWindow() const;

  // Created by show() and destroyed by hide(): a stopped status item leaves nothing behind, and
  // the next start picks the protocol afresh.
  std::unique_ptr<QSystemTrayIcon> icon_;
  // Qt picks XEmbed when no StatusNotifierItem host is registered as the icon is created; with no
  // tray at all at that moment, it is XEmbed for sure.
  bool xembedAtShow_ = false;
};

}  // namespace appkit
