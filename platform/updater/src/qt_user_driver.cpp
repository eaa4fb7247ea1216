/*
 * Builds the message boxes and turns the way they close into answers. Each show method gets a
 * fresh box from makeBox, adds its buttons, connects the finished signal to the callback and shows
 * the box without blocking. box_ follows the current box and becomes null when Qt deletes it.
 */
#include "updater/qt_user_driver.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace updater {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

QtUserDriver::QtUserDriver(UserDriverTexts texts) : texts_(std::move(texts)) {}

QtUserDriver::~QtUserDriver() {
  if (box_) {
    box_->disconnect();  // no answer from a box closed by its owner going away
    delete box_.data();
  }
}

QMessageBox* QtUserDriver::makeBox(const std::string& title, const std::string& message) {
  // Disconnecting comes before closing because close() emits finished, which would otherwise run
  // the old callback.
  if (box_) {
    box_->disconnect();
    box_->close();
  }
  auto* box = new QMessageBox();
  // The box has no parent to free it, so it deletes itself on closing; the destructor handles one
  // still open.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setIcon(QMessageBox::Information);
  box->setWindowTitle(qs(texts_.windowTitle));
  box->setText(qs(title));
  box->setInformativeText(qs(message));
  box_ = box;
  return box;
}

void QtUserDriver::showUpdateFound(const UpdateItem& item, const std::string& currentVersion,
                                   std::function<void(UpdateChoice)> done) {
  // Calling an empty std::function would throw, so a missing message function gives an empty text.
  const std::string message = texts_.availableMessage ? texts_.availableMessage(item.version, currentVersion) : "";
  auto* box = makeBox(texts_.availableTitle, message);
  auto* open = box->addButton(qs(texts_.openReleasePage), QMessageBox::AcceptRole);
  auto* later = box->addButton(qs(texts_.later), QMessageBox::RejectRole);
  box->setDefaultButton(open);
  box->setEscapeButton(later);
  QObject::connect(box, &QMessageBox::finished, box, [box, open, done = std::move(done)](int) {
    // Only a click on the open button counts as consent; whatever else ends the box means later.
    if (done) done(box->clickedButton() == open ? UpdateChoice::openReleasePage : UpdateChoice::later);
  });
  box->show();
}

void QtUserDriver::showUpToDate(const std::string& currentVersion, std::function<void()> done) {
  showAcknowledged(makeBox(texts_.upToDateTitle, texts_.upToDateMessage ? texts_.upToDateMessage(currentVersion) : ""),
                   std::move(done));
}

void QtUserDriver::showCheckFailed(std::function<void()> done) {
  auto* box = makeBox(texts_.failedTitle, texts_.failedMessage);
  // Replaces the information icon that makeBox sets for every box.
  box->setIcon(QMessageBox::Warning);
  showAcknowledged(box, std::move(done));
}

void QtUserDriver::showAcknowledged(QMessageBox* box, std::function<void()> done) {
  auto* ok = box->addButton(qs(texts_.ok), QMessageBox::AcceptRole);
  box->setDefaultButton(ok);
  box->setEscapeButton(ok);
  QObject::connect(box, &QMessageBox::finished, box, [done = std::move(done)](int) {
    if (done) done();
  });
  box->show();
}

}  // namespace updater
