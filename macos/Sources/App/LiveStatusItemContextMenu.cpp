#include "App/LiveStatusItemContextMenu.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QTimer>

#include "appkit/live_application.h"

namespace marlo {

bool isDeveloperToggle(std::uint32_t nativeScanCode, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat) {
  if (autoRepeat) return false;
  const bool isD = nativeScanCode != 0 ? nativeScanCode == kDeveloperToggleScanCode : key == Qt::Key_D;
  // Command is Ctrl here, Control is Meta, Option is Alt.
  const Qt::KeyboardModifiers relevant =
      modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier);
  return isD && relevant == (Qt::ShiftModifier | Qt::ControlModifier);
}

bool isQuitShortcut(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat) {
  const Qt::KeyboardModifiers relevant =
      modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier);
  return !autoRepeat && key == Qt::Key_Q && relevant == Qt::ControlModifier;
}

LiveStatusItemContextMenu::LiveStatusItemContextMenu(std::shared_ptr<updater::Updater> updater,
                                                     std::optional<std::string> versionText,
                                                     appkit::LiveApplication& app, SupportLink support,
                                                     LiveStrings strings)
    : strings_(std::move(strings)),
      updater_(updater ? std::move(updater) : std::make_shared<updater::NullUpdater>()),
      versionText_(std::move(versionText)),
      app_(app),
      support_(std::move(support)) {}

LiveStatusItemContextMenu::~LiveStatusItemContextMenu() = default;

QMenu& LiveStatusItemContextMenu::menu() {
  if (menu_) return *menu_;
  const auto title = [this](LiveStringKey key) { return QString::fromStdString(strings_.text(key)); };
  menu_ = std::make_unique<QMenu>();
  QMenu& m = *menu_;
  if (versionText_) {
    m.addAction(QString::fromStdString(*versionText_))->setEnabled(false);
    m.addSeparator();
  }
  m.addAction(title(LiveStringKey::menuSettings), this, [this] { handleSettingsSelection(); });
  m.addSeparator();
  m.addAction(title(LiveStringKey::menuSupport), this, [this] { openSupport(); });
  checkForUpdatesItem_ = m.addAction(title(LiveStringKey::menuCheckForUpdates), this, [this] { checkForUpdates(); });
  m.addSeparator();
  QAction* quitItem = m.addAction(title(LiveStringKey::menuQuit), this, [this] { quit(); });
  quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  QObject::connect(&m, &QMenu::aboutToShow, this, [this] { menuWillOpen(); });
  QObject::connect(&m, &QMenu::aboutToHide, this, [this] { menuDidClose(); });
  return m;
}

void LiveStatusItemContextMenu::menuWillOpen() {
  if (checkForUpdatesItem_) checkForUpdatesItem_->setEnabled(updater_->canCheckForUpdates());
}

void LiveStatusItemContextMenu::menuDidClose() {
  if (!menuDidCloseAction_) return;
  Action action = menuDidCloseAction_;  // it may replace itself
  action();
}

// One turn later, so the settings window opens after the menu has finished closing; the menu
// as the timer's context drops the call if it is gone.
void LiveStatusItemContextMenu::handleSettingsSelection() {
  QTimer::singleShot(0, this, [this] {
    if (!openSettingsAction_) return;
    Action action = openSettingsAction_;
    action();
  });
}

void LiveStatusItemContextMenu::openSupport() {
  if (!support_.destination || !support_.open) return;
  support_.open(support_.destination(), "open-support");
}

void LiveStatusItemContextMenu::checkForUpdates() { updater_->checkForUpdates(); }

void LiveStatusItemContextMenu::quit() { app_.terminate(); }

void LiveStatusItemContextMenu::start() {
  if (shortcutMonitor_) return;
  // The monitor is owned by the menu, so its handler never outlives it.
  shortcutMonitor_ = appkit::LocalKeyDownMonitor::install([this](const QKeyEvent& event) { return handleKeyDown(event); });
}

void LiveStatusItemContextMenu::stop() { shortcutMonitor_.reset(); }

bool LiveStatusItemContextMenu::handleKeyDown(const QKeyEvent& event) {
  if (isQuitShortcut(event.key(), event.modifiers(), event.isAutoRepeat())) {
    // Closing an open menu first, as choosing its item would, so its close action runs before
    // the application starts to wind down.
    if (menu_ && menu_->isVisible()) menu_->close();
    quit();
    return true;
  }
  if (!isDeveloperToggle(event.nativeScanCode(), event.key(), event.modifiers(), event.isAutoRepeat())) return false;
  if (toggleDeveloperSectionAction_) {
    Action action = toggleDeveloperSectionAction_;
    action();
  }
  return true;  // consumed even without an action
}

}  // namespace marlo
