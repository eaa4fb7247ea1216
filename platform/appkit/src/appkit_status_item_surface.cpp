#include "appkit/appkit_status_item_surface.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>

#include "appkit/popover_host.h"
#include "appkit/popover_placement.h"
#include "appkit/status_item_icon.h"
#include "foundation/log.h"

namespace appkit {

namespace {

const foundation::Logger& statusItemLog() {
  static const foundation::Logger log(foundation::kSubsystem, "status-item");
  return log;
}

const QString kTitle = QStringLiteral("Marlo Live");  // the product's name, never translated

QRect availableAround(const QPoint& point) {
  QScreen* screen = QGuiApplication::screenAt(point);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

}  // namespace

AppKitLiveStatusItemSurface::AppKitLiveStatusItemSurface(std::unique_ptr<QWidget> content,
                                                         std::shared_ptr<StatusItemContextMenu> contextMenu)
    : AppKitLiveStatusItemSurface(std::move(content), std::move(contextMenu), Environment{}) {}

AppKitLiveStatusItemSurface::AppKitLiveStatusItemSurface(std::unique_ptr<QWidget> content,
                                                         std::shared_ptr<StatusItemContextMenu> contextMenu,
                                                         Environment environment)
    : contextMenu_(std::move(contextMenu)),
      popover_(std::make_unique<PopoverHost>(std::move(content))),
      tray_(environment.tray ? std::move(environment.tray) : std::make_unique<QtTrayIcon>()),
      windowServer_(environment.windowServer ? std::move(environment.windowServer)
                                             : std::make_shared<const NullWindowServer>()),
      keyboardModifiers_(environment.keyboardModifiers ? std::move(environment.keyboardModifiers)
                                                       : [] { return QGuiApplication::queryKeyboardModifiers(); }),
      cursorPosition_(environment.cursorPosition ? std::move(environment.cursorPosition) : [] { return QCursor::pos(); }),
      clock_(environment.clock ? *environment.clock : dispatch::systemClock()),
      self_(std::make_shared<AppKitLiveStatusItemSurface*>(this)) {
  std::weak_ptr<AppKitLiveStatusItemSurface*> weak = self_;
  popover_->setClosedAction([weak](bool byOutsidePress) {
    if (auto self = weak.lock()) (*self)->popoverDidClose(byOutsidePress);
  });
  // The context-menu keys in the popover: the keyboard's right click on the icon.
  popover_->setContextMenuKeyAction([weak] {
    if (auto self = weak.lock()) (*self)->contextMenuKeyPressed();
  });
  contextMenu_->setMenuDidCloseAction([weak] {
    if (auto self = weak.lock()) (*self)->contextMenuShown_ = false;
  });
}

AppKitLiveStatusItemSurface::~AppKitLiveStatusItemSurface() {
  self_.reset();  // nothing calls back into a surface being torn down
  if (started_) contextMenu_->stop();
  tray_->hide();
}

bool AppKitLiveStatusItemSurface::isMixerShown() const { return popover_->isShown(); }

void AppKitLiveStatusItemSurface::installActions(Action primary, Action context, Action mixerDidClose) {
  primaryAction_ = std::move(primary);
  contextAction_ = std::move(context);
  mixerDidCloseAction_ = std::move(mixerDidClose);
}

bool AppKitLiveStatusItemSurface::start() {
  if (started_) return true;
  const TrayAvailability availability = tray_->availability();
  if (availability == TrayAvailability::none) {
    statusItemLog().error("operation=start-status-item state=no-system-tray platform=%{public}s",
                          {QGuiApplication::platformName().toStdString()});
    return false;
  }
  numbersBeforeStart_.clear();
  for (const LiveStatusBarWindow& w : statusBarWindows(*windowServer_)) numbersBeforeStart_.insert(w.number);
  if (availability == TrayAvailability::awaitingHost) {
    statusItemLog().notice(
        "operation=start-status-item state=awaiting-tray-host note=%{public}s",
        {"the icon appears once a system tray runs (KDE Plasma, Xfce, Cinnamon, MATE, or GNOME with the "
         "AppIndicator extension)"});
  }
  std::weak_ptr<AppKitLiveStatusItemSurface*> weak = self_;
  tray_->show(LiveStatusItemIcon::makeImage(), kTitle, [weak](TrayActivation reason) {
    if (auto self = weak.lock()) (*self)->handleActivation(reason);
  });
  started_ = true;
  contextMenu_->start();
  return true;
}

bool AppKitLiveStatusItemSurface::isAwaitingTrayHost() const {
  return started_ && tray_->availability() == TrayAvailability::awaitingHost;
}

void AppKitLiveStatusItemSurface::stop() {
  contextMenu_->stop();
  closeMixer();
  remoteAnchor_.reset();
  if (!started_) return;
  tray_->hide();
  started_ = false;
  numbersBeforeStart_.clear();
}

void AppKitLiveStatusItemSurface::handleActivation(TrayActivation reason) {
  const TrayClick click = classifyTrayClick(reason, keyboardModifiers_());
  if (click == TrayClick::none) return;
  cursorAtActivation_ = cursorPosition_();
  if (click == TrayClick::context) {
    if (contextAction_) contextAction_();
    return;
  }
  if (outsidePressCloseAt_) {
    const dispatch::Duration since = clock_.monotonicNow() - *outsidePressCloseAt_;
    outsidePressCloseAt_.reset();
    if (since < kReopenGuard) return;  // the press that just closed the popover, echoed back by the host
  }
  if (primaryAction_) primaryAction_();
}

std::optional<QRect> AppKitLiveStatusItemSurface::makeRemoteStatusItemAnchor() {
  if (remoteAnchor_) return remoteAnchor_;
  const double buttonWidth = tray_->geometry().width();
  const auto window = remoteStatusItemAnchor(statusBarWindows(*windowServer_), numbersBeforeStart_, buttonWidth);
  if (!window) return std::nullopt;
  // The window must lie on a screen. Qt's global coordinates share the window server's
  // orientation, so the anchor keeps the server's frame; the toolkit frame is only the check.
  if (!appKitFrame(window->frame, windowServer_->screens())) return std::nullopt;
  remoteAnchor_ = window->frame.toAlignedRect();
  return remoteAnchor_;
}

QRect AppKitLiveStatusItemSurface::placeUnderItem(const QSize& size, const std::optional<QRect>& remote) const {
  QScreen* primary = QGuiApplication::primaryScreen();
  const QRect primaryAvailable = primary ? primary->availableGeometry() : QRect();
  const PopoverAnchor anchor = choosePopoverAnchor(remote, tray_->geometry(), cursorAtActivation_, primaryAvailable);
  return placePopover(size, anchor.rect, availableAround(anchor.rect.center()));
}

bool AppKitLiveStatusItemSurface::presentMixer() {
  if (popover_->isShown()) return true;
  if (!started_) return false;
  const std::optional<QRect> remote = makeRemoteStatusItemAnchor();
  // An icon whose place is still coming (an XEmbed icon a tray has not docked yet) gives no
  // anchor: presenting now would hang the popover from a guess. The caller tries again.
  if (!remote && tray_->isAwaitingGeometry()) return false;
  popover_->adjustSize();
  popover_->present(placeUnderItem(popover_->size(), remote).topLeft());
  return popover_->isShown();
}

void AppKitLiveStatusItemSurface::focusMixer() {
  if (!popover_->isShown()) return;
  // After the click that opened it has been handled; the popover as context drops the call if
  // it is gone by then.
  PopoverHost* popover = popover_.get();
  QTimer::singleShot(0, popover, [popover] {
    if (!popover->isShown()) return;
    popover->raise();
    popover->activateWindow();
  });
}

void AppKitLiveStatusItemSurface::closeMixer() {
  if (popover_->isShown()) popover_->close();
}

void AppKitLiveStatusItemSurface::showContextMenu() {
  if (!started_) return;
  QMenu& menu = contextMenu_->menu();
  if (menu.isVisible()) return;  // a host that also passed on the press that opened it
  contextMenuShown_ = true;
  menu.popup(placeUnderItem(menu.sizeHint(), std::nullopt).topLeft());
}

void AppKitLiveStatusItemSurface::contextMenuKeyPressed() {
  if (!started_) return;
  // Where the popover hung from; the pointer has nothing to do with a key.
  if (contextAction_) contextAction_();
  // Opened from the keyboard, the menu starts with its first item chosen, so Return works at once.
  QMenu& menu = contextMenu_->menu();
  if (!menu.isVisible() || menu.activeAction() != nullptr) return;
  for (QAction* action : menu.actions()) {
    if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
      menu.setActiveAction(action);
      break;
    }
  }
}

void AppKitLiveStatusItemSurface::popoverDidClose(bool byOutsidePress) {
  // A right press on the icon while the popover was open: the popover took it (and closed); the
  // press still means the context menu, once the popover is gone.
  const bool contextPressOnIcon = byOutsidePress && popover_->outsidePressButton() == Qt::RightButton &&
                                  (tray_->geometry().contains(popover_->outsidePressPosition()) ||
                                   (remoteAnchor_ && remoteAnchor_->contains(popover_->outsidePressPosition())));
  remoteAnchor_.reset();
  if (byOutsidePress) outsidePressCloseAt_ = clock_.monotonicNow();
  if (contextPressOnIcon) {
    std::weak_ptr<AppKitLiveStatusItemSurface*> weak = self_;
    QTimer::singleShot(0, popover_.get(), [weak] {
      auto self = weak.lock();
      if (!self) return;
      AppKitLiveStatusItemSurface& surface = **self;
      if (!surface.started_ || surface.popover_->isShown()) return;
      surface.cursorAtActivation_ = surface.cursorPosition_();
      if (surface.contextAction_) surface.contextAction_();
    });
  }
  if (mixerDidCloseAction_) {
    Action action = mixerDidCloseAction_;  // the action may install new ones
    action();
  }
}

}  // namespace appkit
