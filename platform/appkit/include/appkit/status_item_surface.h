// The status item as its controller sees it: the icon in the tray, the mixer popover that hangs
// from it, and the context menu that opens from it.
//
// LiveStatusItemSurface holds no policy: the controller decides what a click does. Everything
// runs on the main thread; the actions are called there too.
#pragma once

#include <functional>

class QMenu;

namespace appkit {

class LiveStatusItemSurface {
 public:
  using Action = std::function<void()>;
  virtual ~LiveStatusItemSurface() = default;

  // The popover is shown.
  virtual bool isMixerShown() const = 0;
  // Replaces the three actions: a primary click, a context click, and "the popover has closed"
  // (called once per close, whatever closed it).
  virtual void installActions(Action primary, Action context, Action mixerDidClose) = 0;
  // Puts the item into the tray; false when there is none. True at once when already started.
  virtual bool start() = 0;
  // Started, but no tray host has shown the item yet (an XEmbed icon waiting for a tray to dock
  // it); the controller bounds that wait.
  virtual bool isAwaitingTrayHost() const { return false; }
  // Removes it: closes the popover (its close action runs if it was shown) and the menu's
  // shortcut goes. Does nothing when not started.
  virtual void stop() = 0;
  // Shows the popover; true when it is shown afterwards.
  virtual bool presentMixer() = 0;
  // Gives the popover keyboard focus on a later turn of the event loop, if it is still shown.
  virtual void focusMixer() = 0;
  // Closes the popover if it is shown.
  virtual void closeMixer() = 0;
  // Pops the context menu up from the item.
  virtual void showContextMenu() = 0;
};

// What the surface needs of the context menu: the menu itself (built once), its keyboard
// shortcut, which follows the status item, and a hook for when the menu has closed.
class StatusItemContextMenu {
 public:
  virtual ~StatusItemContextMenu() = default;
  virtual QMenu& menu() = 0;
  // Install and remove the shortcut; both idempotent.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void setMenuDidCloseAction(std::function<void()> action) = 0;
};

}  // namespace appkit
