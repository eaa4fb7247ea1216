// What the updater tells the application, and asks it.
//
// The updater calls both delegates on the main thread. UpdaterDelegate is the installation side:
// an updater that installs (none does on this platform, where the package manager installs; the
// feed updater only points to the release page) asks it before installing and around the
// relaunch. UserDriverDelegate hears the user interface's session: an update about to be shown,
// and the session about to end (after an update was shown, or a check found nothing or failed).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "updater/updater.h"

namespace updater {

// An update the feed offers.
struct UpdateItem {
  std::string version;      // the feed's version text, "1.4.2"
  std::string releasePage;  // https
  bool operator==(const UpdateItem&) const = default;
};

struct UserUpdateState {
  bool userInitiated = false;  // the check was started by the user, not by a schedule
};

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual void willInstallUpdate(const UpdateItem& item) = 0;
  // May the relaunch after installing `item` wait until `installHandler` is called? On true the
  // delegate owns the handler and calls it once, on the main thread, to let installation go on.
  virtual bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> installHandler) = 0;
  virtual bool shouldRelaunchApplication() = 0;
  virtual void willRelaunchApplication() = 0;
  virtual bool supportsGentleScheduledUpdateReminders() = 0;
};

class UserDriverDelegate {
 public:
  virtual ~UserDriverDelegate() = default;
  virtual void willShowUpdate(const UpdateItem& item, UserUpdateState state) = 0;
  virtual void willFinishUpdateSession() = 0;
};

// Owns the updater and its user interface. start() once, after which the updater may check.
class UpdaterController {
 public:
  virtual ~UpdaterController() = default;
  virtual void start() = 0;
  virtual std::shared_ptr<Updater> updater() const = 0;
};

}  // namespace updater
