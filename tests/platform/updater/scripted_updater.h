// An updater whose every step the test calls: it plays the updater controller, the updater and
// the framework's side of the delegate protocol, so a test can drive an installation and a
// relaunch, or an update shown for a scheduled check, without a feed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "updater/delegates.h"

namespace testsupport {

class ScriptedUpdater final : public updater::Updater,
                              public updater::UpdaterController,
                              public std::enable_shared_from_this<ScriptedUpdater> {
 public:
  ScriptedUpdater(updater::UpdaterDelegate& delegate, updater::UserDriverDelegate& userDriverDelegate)
      : delegate_(delegate), userDriverDelegate_(userDriverDelegate) {}

  // UpdaterController
  void start() override { ++starts; }
  std::shared_ptr<updater::Updater> updater() const override {
    return std::const_pointer_cast<ScriptedUpdater>(shared_from_this());
  }

  // Updater
  bool canCheckForUpdates() const override { return starts > 0; }
  void checkForUpdates() override { ++checks; }

  // The user interface's session.
  void showUpdate(const updater::UpdateItem& item, bool userInitiated) {
    userDriverDelegate_.willShowUpdate(item, updater::UserUpdateState{userInitiated});
  }
  void finishSession() { userDriverDelegate_.willFinishUpdateSession(); }

  // An installation up to the relaunch. Returns whether the delegate postponed the relaunch;
  // if it did, the relaunch follows when the delegate calls the handler.
  bool install(const updater::UpdateItem& item) {
    delegate_.willInstallUpdate(item);
    postponed = delegate_.shouldPostponeRelaunch(item, [this] {
      ++handlerCalls;
      relaunch();
    });
    if (!postponed) relaunch();
    return postponed;
  }

  int starts = 0;
  int checks = 0;
  bool postponed = false;
  int handlerCalls = 0;
  int relaunches = 0;
  bool gentleReminders() { return delegate_.supportsGentleScheduledUpdateReminders(); }

 private:
  void relaunch() {
    if (!delegate_.shouldRelaunchApplication()) return;
    delegate_.willRelaunchApplication();
    ++relaunches;
  }

  updater::UpdaterDelegate& delegate_;
  updater::UserDriverDelegate& userDriverDelegate_;
};

}  // namespace testsupport
