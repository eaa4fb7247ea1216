// The menu that opens from the tray icon on a context click, and the developer shortcut.
//
//   [Marlo Live 1.2.3 (45)]   disabled; with its separator only when there is a version text
//   [──────────]
//   Settings                  opens the settings window one turn later, after the menu closed
//   ──────────
//   Support                   opens the support page, language resolved at each choice
//   Check for Updates         enabled at each opening from the updater's current answer
//   ──────────
//   Quit            Ctrl+Q    the graceful termination
//
// The menu is built once, on first use, and reused for every opening; its titles are looked up
// then, in the strings taken when the menu was made, and keep that language. It is popped up by the status item (QMenu::popup), which sets
// menuDidCloseAction; the application sets the other two actions. Each call reads the current
// action; an unset one does nothing.
//
// The shortcuts: while started, a local key monitor consumes every press of Shift+Ctrl+D (the
// Shift-Command-D of the original keyboard layout; see isDeveloperToggle) and calls
// toggleDeveloperSectionAction, also consuming it when that action is unset; and every press of
// Ctrl+Q (see isQuitShortcut), which quits as the Quit item does. A tray menu is never part of an
// active window, so the item's own shortcut would not fire; the monitor sees the keys of every
// window of ours, the popover and the open menu included. It follows the status item, which
// starts and stops it.
//
// Main thread only.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Localization/LiveStrings.h"
#include "appkit/key_monitor.h"
#include "appkit/status_item_surface.h"
#include "updater/updater.h"

class QAction;
class QKeyEvent;
class QMenu;

namespace appkit {
class LiveApplication;
}

namespace marlo {

// The native scan code of the key labelled D on a US keyboard: its X11 key code, which Wayland
// reports too (evdev code + 8). Matching the physical key, as the original shortcut does, keeps it
// where it is on other layouts.
inline constexpr std::uint32_t kDeveloperToggleScanCode = 40;

// True for a press (not an auto-repeat) of the D key with exactly Shift and Ctrl among Shift,
// Ctrl, Meta and Alt; Keypad and GroupSwitch do not matter, and Caps Lock is no modifier. The key
// is the native scan code when there is one, else the Qt key: synthetic events (QTest, the
// offscreen platform) carry scan code 0.
bool isDeveloperToggle(std::uint32_t nativeScanCode, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat);

// True for a press (not an auto-repeat) of the key that types Q with exactly Ctrl among Shift,
// Ctrl, Meta and Alt: the Quit item's shortcut, which follows the layout as menu shortcuts do.
bool isQuitShortcut(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat);

class LiveStatusItemContextMenu final : public QObject, public appkit::StatusItemContextMenu {
 public:
  using Action = std::function<void()>;

  // Opening the support page; both come from the external-links code.
  struct SupportLink {
    // The page's address, for the interface language resolved afresh from the user's current
    // preferred languages.
    std::function<std::string()> destination;
    // Opens an address; a failure is logged and reported there under `operation`.
    std::function<void(const std::string& url, const std::string& operation)> open;
  };

  // A null updater counts as the NullUpdater. `app` outlives the menu. The titles come from
  // `strings`, the process's strings unless a test says otherwise.
  LiveStatusItemContextMenu(std::shared_ptr<updater::Updater> updater, std::optional<std::string> versionText,
                            appkit::LiveApplication& app, SupportLink support,
                            LiveStrings strings = LiveStrings::current());
  ~LiveStatusItemContextMenu() override;

  QMenu& menu() override;
  void start() override;
  void stop() override;
  void setMenuDidCloseAction(Action action) override { menuDidCloseAction_ = std::move(action); }
  const Action& menuDidCloseAction() const { return menuDidCloseAction_; }
  void setOpenSettingsAction(Action action) { openSettingsAction_ = std::move(action); }
  void setToggleDeveloperSectionAction(Action action) { toggleDeveloperSectionAction_ = std::move(action); }
  bool isShortcutInstalled() const { return shortcutMonitor_ != nullptr; }
  const std::optional<std::string>& versionText() const { return versionText_; }

  // The items' actions and the menu's opening and closing.
  void handleSettingsSelection();
  void openSupport();
  void checkForUpdates();
  void quit();
  void menuWillOpen();
  void menuDidClose();

 private:
  bool handleKeyDown(const QKeyEvent& event);

  LiveStrings strings_;
  std::shared_ptr<updater::Updater> updater_;
  std::optional<std::string> versionText_;
  appkit::LiveApplication& app_;
  SupportLink support_;
  std::unique_ptr<appkit::LocalKeyDownMonitor> shortcutMonitor_;
  Action openSettingsAction_;
  Action toggleDeveloperSectionAction_;
  Action menuDidCloseAction_;
  std::unique_ptr<QMenu> menu_;
  QAction* checkForUpdatesItem_ = nullptr;  // owned by menu_
};

}  // namespace marlo
