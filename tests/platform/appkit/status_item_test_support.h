// Fakes for the status item's surface: a tray icon the test clicks, a window server that lists
// what the test says.
#pragma once

#include <QIcon>
#include <QMenu>

#include <memory>
#include <optional>
#include <vector>

#include "appkit/status_bar_windows.h"
#include "appkit/status_item_surface.h"
#include "appkit/tray_icon.h"

namespace appkit::testing {

// The surface owns its tray icon, so the test watches it through a shared state.
struct FakeTrayState {
  TrayAvailability availability = TrayAvailability::ready;
  QRect geometry;
  bool awaitingGeometry = false;
  int shows = 0;
  int hides = 0;
  bool shown = false;
  QString toolTip;
  QIcon icon;
  TrayIcon::ActivationHandler handler;

  void activate(TrayActivation reason) {
    if (shown && handler) handler(reason);
  }
};

class FakeTrayIcon final : public TrayIcon {
 public:
  explicit FakeTrayIcon(std::shared_ptr<FakeTrayState> state) : state_(std::move(state)) {}
  TrayAvailability availability() const override { return state_->availability; }
  void show(const QIcon& icon, const QString& toolTip, ActivationHandler onActivated) override {
    ++state_->shows;
    state_->shown = true;
    state_->icon = icon;
    state_->toolTip = toolTip;
    state_->handler = std::move(onActivated);
  }
  void hide() override {
    if (!state_->shown) return;
    ++state_->hides;
    state_->shown = false;
    state_->handler = nullptr;
  }
  QRect geometry() const override { return state_->shown ? state_->geometry : QRect(); }
  bool isAwaitingGeometry() const override { return state_->shown && state_->awaitingGeometry; }

 private:
  std::shared_ptr<FakeTrayState> state_;
};

class FakeWindowServer final : public WindowServer {
 public:
  std::vector<WindowInfo> windows;
  std::vector<ScreenInfo> screenList;
  mutable int reads = 0;
  std::optional<std::vector<WindowInfo>> onScreenWindows() const override {
    ++reads;
    return windows;
  }
  std::vector<ScreenInfo> screens() const override { return screenList; }
};

// A context menu with one item; closing it runs the close action, as the real one does.
class FakeContextMenu final : public StatusItemContextMenu {
 public:
  FakeContextMenu() {
    menu_.addAction(QStringLiteral("Item"));
    QObject::connect(&menu_, &QMenu::aboutToHide, [this] {
      if (closeAction_) closeAction_();
    });
  }
  QMenu& menu() override { return menu_; }
  void start() override { ++starts; }
  void stop() override { ++stops; }
  void setMenuDidCloseAction(std::function<void()> action) override { closeAction_ = std::move(action); }

  int starts = 0;
  int stops = 0;

 private:
  QMenu menu_;
  std::function<void()> closeAction_;
};

}  // namespace appkit::testing
