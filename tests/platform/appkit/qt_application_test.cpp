// The parts of the shim that need a running QApplication, on the offscreen platform (set by the
// test's environment): the default exit, window activation and the activation source.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <chrono>

#include "appkit/activation_source.h"
#include "appkit/live_application.h"

using namespace std::chrono_literals;

namespace {

class QtApplicationTest : public ::testing::Test {
 protected:
  // Processes events until `done()` or two seconds passed.
  template <class Pred>
  bool processUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < deadline) QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  }

  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
};

}  // namespace

// QCoreApplication::exit() is lost while no loop runs; the default exit is queued, so a quit
// requested during start-up still ends exec() once it begins.
TEST_F(QtApplicationTest, TerminateBeforeExecEndsTheLoopOnceItRuns) {
  appkit::LiveApplication live;
  live.terminate();
  QTimer::singleShot(5s, [] { QApplication::exit(7); });  // guard against a lost exit
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(live.terminationState(), appkit::TerminationState::terminated);
}

TEST_F(QtApplicationTest, ActivatingAWindowFocusesItAndTheSourceReportsTheAppActive) {
  appkit::LiveApplication live;
  EXPECT_EQ(live.activationPolicy(), appkit::ActivationPolicy::regular);
  EXPECT_TRUE(live.setActivationPolicy(appkit::ActivationPolicy::accessory));
  EXPECT_EQ(live.activationPolicy(), appkit::ActivationPolicy::accessory);

  appkit::AppActivationSource source(&app_);
  int activations = 0;
  source.addObserver([&] { ++activations; });

  QWidget first, second;
  first.show();
  second.show();
  live.activate();  // the application as a whole: nothing to do on this platform
  live.activate(first);
  ASSERT_TRUE(processUntil([&] { return QApplication::activeWindow() == &first; }));
  EXPECT_TRUE(processUntil([&] { return activations > 0; }));
  EXPECT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);

  live.activate(second);
  EXPECT_TRUE(processUntil([&] { return QApplication::activeWindow() == &second; }));
}
