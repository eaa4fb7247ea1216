// The updater: checks for a newer version of the application when the user asks.
//
// Main thread only. The status item's context menu asks canCheckForUpdates() each time it opens
// (to enable or disable its "check for updates" item) and calls checkForUpdates() when that
// item is chosen. A check runs on its own and shows its own interface; nothing here waits for it.
#pragma once

namespace updater {

class Updater {
 public:
  virtual ~Updater() = default;
  // True when a user-initiated check may start now (none is running, the updater is set up).
  virtual bool canCheckForUpdates() const = 0;
  // Starts a user-initiated check. Does nothing when canCheckForUpdates() is false.
  virtual void checkForUpdates() = 0;
};

// The updater of a build without an update channel: it can never check.
class NullUpdater final : public Updater {
 public:
  bool canCheckForUpdates() const override { return false; }
  void checkForUpdates() override {}
};

}  // namespace updater
