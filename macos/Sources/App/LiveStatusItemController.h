// The status item's policy: what a click on the tray icon does, and how hard the first-run setup's
// "show the mixer" tries.
//
// Primary click: activate the application, then close the popover if it is shown, otherwise
// present it and, if that worked, focus it. Context click (right click, Ctrl+click): close the
// popover if it is shown, without activating the application, then pop the context menu up.
//
// showMixer() for setup, as a small state machine on the main executor:
//
//   activate ─▶ shown? ─yes─▶ focus, true
//                 │no
//                 ▼
//   attempt n: present ─ok─▶ focus, true
//                 │failed
//                 ├── n == 20 ─▶ false
//                 ▼
//   sleep 50 ms (cancellable) ─cancelled─▶ false
//                 │
//   shown now? ─yes─▶ focus, true;  no ─▶ attempt n + 1
//
// At most 20 presentations with 19 pauses between them (0.95 s); one activation, before the
// first. A controller destroyed during a pause ends it with false. A presentation fails while
// the icon's place is not known yet (an XEmbed icon not yet docked), so the retries also wait
// for it.
//
// The tray host: start() succeeds on X11 before any tray runs (the icon docks when one starts).
// From then on the controller looks every kTrayHostPoll whether a host has shown the item; when
// none has after the tray-host wait (kTrayHostWait unless set), the item cannot be shown: one
// line on standard error says that a system tray is needed, then the tray-host-missing action
// runs, once. stop() ends the wait; a start() while it runs does not
// restart it.
//
// Main thread only (the executor given is the main thread's). The actions installed in the
// surface hold the controller weakly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "appkit/status_item_surface.h"
#include "dispatch/executor.h"

class QWidget;

namespace appkit {
class LiveApplication;
}

namespace marlo {

class LiveStatusItemController {
 public:
  using Action = std::function<void()>;
  static constexpr int kShowMixerAttempts = 20;
  static constexpr std::chrono::milliseconds kShowMixerPause{50};
  static constexpr std::chrono::seconds kTrayHostWait{10};
  static constexpr std::chrono::milliseconds kTrayHostPoll{250};

  // The application's controller: the popover shows `content` (the mixer), the surface is the
  // Qt one over the system tray, and activating means app.activate().
  LiveStatusItemController(std::unique_ptr<QWidget> content, std::shared_ptr<appkit::StatusItemContextMenu> contextMenu,
                           Action mixerDidClose, appkit::LiveApplication& app, dispatch::Executor& mainExecutor);
  // Over any surface. `mixerDidClose` goes to the surface unchanged.
  LiveStatusItemController(std::shared_ptr<appkit::LiveStatusItemSurface> surface, Action activateApplication,
                           Action mixerDidClose, dispatch::Executor& mainExecutor);
  ~LiveStatusItemController();
  LiveStatusItemController(const LiveStatusItemController&) = delete;
  LiveStatusItemController& operator=(const LiveStatusItemController&) = delete;

  bool start();
  void stop();

  // What happens when no tray host shows the started item within `wait`.
  void setTrayHostMissingAction(Action action, dispatch::Duration wait = kTrayHostWait);

  void performPrimaryAction();
  void performContextAction();

  // Brings the popover up for setup's last step; `completion(shown)` runs once, on the main
  // executor (synchronously when the first attempt decides). Cancelling `token` during a pause
  // ends it with false.
  void showMixer(const dispatch::TaskToken& token, dispatch::UniqueFunction<void(bool shown)> completion);

  appkit::LiveStatusItemSurface& surface() { return *surface_; }

 private:
  void attemptShowMixer(int attempt, const dispatch::TaskToken& token, dispatch::UniqueFunction<void(bool)> completion);
  void pollTrayHost(dispatch::Instant deadline);
  void trayHostDidNotAppear();

  std::shared_ptr<appkit::LiveStatusItemSurface> surface_;
  Action activateApplication_;
  dispatch::Executor& executor_;
  Action trayHostMissing_;
  dispatch::Duration trayHostWait_ = kTrayHostWait;
  std::optional<dispatch::TaskToken> trayHostToken_;  // while the wait runs
  std::shared_ptr<LiveStatusItemController*> self_;  // held weakly by callbacks
};

}  // namespace marlo
