// The updater's user interface in Qt message boxes: one box at a time, without a parent, not
// modal, so the rest of the application stays usable while it is up.
//
//   update found   "<availableTitle>" / availableMessage(new, current)  [openReleasePage] [later]
//   up to date     "<upToDateTitle>"  / upToDateMessage(current)        [ok]
//   check failed   "<failedTitle>"    / failedMessage                   [ok]
//
// Closing a box any other way (Escape, the title bar) answers "later" or "ok". A new show…()
// while a box is up replaces it, and the replaced box never answers (the feed updater runs one
// session at a time, so it never does this). The texts come
// from the application's string tables. Main thread only; a QApplication must exist. Destroying
// the driver closes a box still up without answering it.
#pragma once

#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <string>

#include "updater/user_driver.h"

namespace updater {

struct UserDriverTexts {
  std::string windowTitle;
  std::string availableTitle;
  std::function<std::string(const std::string& version, const std::string& currentVersion)> availableMessage;
  std::string openReleasePage;
  std::string later;
  std::string upToDateTitle;
  std::function<std::string(const std::string& currentVersion)> upToDateMessage;
  std::string failedTitle;
  std::string failedMessage;
  std::string ok;
};

class QtUserDriver final : public UserDriver {
 public:
  explicit QtUserDriver(UserDriverTexts texts);
  ~QtUserDriver() override;
  QtUserDriver(const QtUserDriver&) = delete;
  QtUserDriver& operator=(const QtUserDriver&) = delete;

  void showUpdateFound(const UpdateItem& item, const std::string& currentVersion,
                       std::function<void(UpdateChoice)> done) override;
  void showUpToDate(const std::string& currentVersion, std::function<void()> done) override;
  void showCheckFailed(std::function<void()> done) override;

  // The box on screen, or null.
  QMessageBox* currentBox() const { return box_; }

 private:
  QMessageBox* makeBox(const std::string& title, const std::string& message);
  // Adds the one OK button (default and escape) and shows the box; `done` runs when it closes.
  void showAcknowledged(QMessageBox* box, std::function<void()> done);

  UserDriverTexts texts_;
  QPointer<QMessageBox> box_;
};

}  // namespace updater
