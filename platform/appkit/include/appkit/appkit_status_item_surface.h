// The status item over Qt: a tray icon (QSystemTrayIcon unless a test injects another), the
// mixer popover in a PopoverHost created once and reused, and the context menu popped up with
// QMenu::popup(), never exec() and never attached to the icon.
//
//   not started ──start()──▶ started ──stop()──▶ not started     (start() again: a new icon)
//   popover: hidden ──presentMixer()──▶ shown ──Escape, outside press, closeMixer(), stop()──▶ hidden
//
// start() is false at once where there is no tray (the offscreen platform, a Wayland session
// without a StatusNotifier watcher). On xcb it shows the icon and is true even before a tray host
// exists, logging one line: the XEmbed icon docks when a host appears.
//
// Keys: the context-menu keys in the popover (Menu, Shift+F10) do what a context click on the
// icon does, and the menu then opens with its first enabled item chosen.
//
// Clicks: see classifyTrayClick. A primary click that arrives within kReopenGuard of a close
// caused by an outside press is ignored: on StatusNotifierItem hosts that press reached the host,
// which answers with an Activate that would reopen the popover the user just closed.
//
// Placement: see popover_placement.h. presentMixer() fails, and shows nothing, while the tray
// icon is awaiting its geometry (isAwaitingGeometry): the anchor is not known yet. The remote status-bar window, when the window server lists
// one, is kept as the anchor from the presentation that found it until the popover closes or the
// item stops, the way an anchor window would be.
//
// Main thread only. The surface owns the popover and the tray icon; the context menu is shared
// with the application, which sets its other actions.
#pragma once

#include <QPoint>
#include <QRect>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "appkit/status_bar_windows.h"
#include "appkit/status_item_surface.h"
#include "appkit/tray_icon.h"
#include "dispatch/clock.h"

class QWidget;

namespace appkit {

class PopoverHost;

class AppKitLiveStatusItemSurface final : public LiveStatusItemSurface {
 public:
  static constexpr std::chrono::milliseconds kReopenGuard{500};

  // The seams to the window system; each empty member takes the real one.
  struct Environment {
    std::unique_ptr<TrayIcon> tray;                           // QtTrayIcon
    std::shared_ptr<const WindowServer> windowServer;         // NullWindowServer
    std::function<Qt::KeyboardModifiers()> keyboardModifiers;  // QGuiApplication::queryKeyboardModifiers
    std::function<QPoint()> cursorPosition;                   // QCursor::pos
    const dispatch::Clock* clock = nullptr;                   // dispatch::systemClock()
  };

  AppKitLiveStatusItemSurface(std::unique_ptr<QWidget> content, std::shared_ptr<StatusItemContextMenu> contextMenu);
  AppKitLiveStatusItemSurface(std::unique_ptr<QWidget> content, std::shared_ptr<StatusItemContextMenu> contextMenu,
                              Environment environment);
  ~AppKitLiveStatusItemSurface() override;
  AppKitLiveStatusItemSurface(const AppKitLiveStatusItemSurface&) = delete;
  AppKitLiveStatusItemSurface& operator=(const AppKitLiveStatusItemSurface&) = delete;

  bool isMixerShown() const override;
  void installActions(Action primary, Action context, Action mixerDidClose) override;
  bool start() override;
  bool isAwaitingTrayHost() const override;
  void stop() override;
  bool presentMixer() override;
  void focusMixer() override;
  void closeMixer() override;
  void showContextMenu() override;

  bool isStarted() const { return started_; }
  // Between showContextMenu() and the menu's close.
  bool isContextMenuShown() const { return contextMenuShown_; }
  PopoverHost& popover() { return *popover_; }
  // The status-bar windows that existed just before the last start(); empty when stopped.
  const std::set<std::uint32_t>& statusBarWindowNumbersBeforeStart() const { return numbersBeforeStart_; }
  // The remote anchor kept since a presentation found it.
  const std::optional<QRect>& remoteAnchor() const { return remoteAnchor_; }

  // A tray activation, as the tray icon reports it.
  void handleActivation(TrayActivation reason);

 private:
  std::optional<QRect> makeRemoteStatusItemAnchor();
  // The rectangle `size` takes below (or above) the item.
  QRect placeUnderItem(const QSize& size, const std::optional<QRect>& remote) const;
  void popoverDidClose(bool byOutsidePress);
  void contextMenuKeyPressed();

  std::shared_ptr<StatusItemContextMenu> contextMenu_;
  std::unique_ptr<PopoverHost> popover_;
  std::unique_ptr<TrayIcon> tray_;
  std::shared_ptr<const WindowServer> windowServer_;
  std::function<Qt::KeyboardModifiers()> keyboardModifiers_;
  std::function<QPoint()> cursorPosition_;
  const dispatch::Clock& clock_;

  bool started_ = false;
  std::set<std::uint32_t> numbersBeforeStart_;
  std::optional<QRect> remoteAnchor_;
  std::optional<QPoint> cursorAtActivation_;
  std::optional<dispatch::Instant> outsidePressCloseAt_;
  bool contextMenuShown_ = false;
  Action primaryAction_;
  Action contextAction_;
  Action mixerDidCloseAction_;
  // Callbacks handed to Qt and the menu hold this weakly.
  std::shared_ptr<AppKitLiveStatusItemSurface*> self_;
};

}  // namespace appkit
