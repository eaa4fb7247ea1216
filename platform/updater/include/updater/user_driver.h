// The updater's user interface: the messages a check ends with.
//
// Main thread only. Each show…() puts its message up and returns at once; `done` runs once, on
// the main thread, when the user has answered (never inside the call). The Qt message boxes
// (qt_user_driver.h) are the application's; tests script their own.
#pragma once

#include <functional>
#include <string>

#include "updater/delegates.h"

namespace updater {

enum class UpdateChoice { openReleasePage, later };

class UserDriver {
 public:
  virtual ~UserDriver() = default;
  virtual void showUpdateFound(const UpdateItem& item, const std::string& currentVersion,
                               std::function<void(UpdateChoice)> done) = 0;
  virtual void showUpToDate(const std::string& currentVersion, std::function<void()> done) = 0;
  virtual void showCheckFailed(std::function<void()> done) = 0;
};

}  // namespace updater
