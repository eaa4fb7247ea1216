// The updater's message boxes on the offscreen platform: texts, buttons and answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "updater/qt_user_driver.h"

using testing::ElementsAre;

namespace {

// Owns the application, the driver under test and the answers its callbacks collect. GoogleTest
// builds a new fixture for each test, so boxes and answers do not carry over.
class QtUserDriverTest : public testing::Test {
 protected:
  static updater::UserDriverTexts texts() {
    updater::UserDriverTexts t;
    t.windowTitle = "Marlo Live";
    t.availableTitle = "Update available";
    // The new version comes first and the installed one second; the expected informative text
    // would reveal a swap.
    t.availableMessage = [](const std::string& v, const std::string& c) { return v + " is out, you have " + c; };
    t.openReleasePage = "Open";
    t.later = "Later";
    t.upToDateTitle = "Up to date";
    t.upToDateMessage = [](const std::string& c) { return c + " is the newest"; };
    t.failedTitle = "No check";
    t.failedMessage = "Try again later";
    t.ok = "OK";
    return t;
  }
  // Finds a button by its exact label and returns null if there is none, so the labels passed in
  // have to match those in texts().
  static QAbstractButton* button(QMessageBox& box, const char* text) {
    for (auto* b : box.buttons()) {
      if (b->text() == QLatin1String(text)) return b;
    }
    return nullptr;
  }

  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  // QApplication keeps references to argc_ and argv_, so they are declared before it and outlive
  // it. The driver follows because its message boxes need a living application.
  QApplication app_{argc_, argv_};
  updater::QtUserDriver driver_{texts()};
  std::vector<std::string> answers_;
};

}  // namespace

TEST_F(QtUserDriverTest, UpdateFoundAnswersWithTheChosenButton) {
  for (const char* choice : {"Open", "Later"}) {
    driver_.showUpdateFound({"1.5", "https://marlo.example/r"}, "1.4.2", [this](updater::UpdateChoice c) {
      answers_.push_back(c == updater::UpdateChoice::openReleasePage ? "open" : "later");
    });
    // Valid while the box is open. The pointer is fetched anew in each round and not used after
    // the click, since closed boxes are deleted.
    QMessageBox* box = driver_.currentBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    // The box does not block: showUpdateFound has already returned, and the answer comes later
    // through the callback.
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->windowTitle(), "Marlo Live");
    EXPECT_EQ(box->text(), "Update available");
    EXPECT_EQ(box->informativeText(), "1.5 is out, you have 1.4.2");
    const std::size_t before = answers_.size();
    QTest::mouseClick(button(*box, choice), Qt::LeftButton);
    // Handles what the click left in the queue before counting, so a second answer sent on closing
    // would show up as well.
    QApplication::processEvents();
    EXPECT_EQ(answers_.size(), before + 1);  // one answer, on the click
  }
  EXPECT_THAT(answers_, ElementsAre("open", "later"));
}

TEST_F(QtUserDriverTest, EscapeMeansLaterAndOtherBoxesAnswerOnce) {
  driver_.showUpdateFound({"1.5", "https://marlo.example/r"}, "1.4.2", [this](updater::UpdateChoice c) {
    answers_.push_back(c == updater::UpdateChoice::openReleasePage ? "open" : "later");
  });
  // Closes the box without choosing a button; the callback still has to run, or the updater's
  // session would stay open.
  QTest::keyClick(driver_.currentBox(), Qt::Key_Escape);
  QApplication::processEvents();

  driver_.showUpToDate("1.4.2", [this] { answers_.push_back("up-to-date"); });
  EXPECT_EQ(driver_.currentBox()->informativeText(), "1.4.2 is the newest");
  QTest::mouseClick(button(*driver_.currentBox(), "OK"), Qt::LeftButton);
  QApplication::processEvents();

  driver_.showCheckFailed([this] { answers_.push_back("failed"); });
  // The title from the texts is the box's main text, while the message goes into its informative
  // text.
  EXPECT_EQ(driver_.currentBox()->text(), "No check");
  QTest::mouseClick(button(*driver_.currentBox(), "OK"), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(driver_.currentBox(), nullptr);  // closed boxes are deleted
  // Three boxes, three answers in the order shown: a box that answered twice or not at all would
  // change the list.
  EXPECT_THAT(answers_, ElementsAre("later", "up-to-date", "failed"));
}
