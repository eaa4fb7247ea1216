// The update controller on virtual time with a scripted updater: the postponed relaunch against
// the shutdown, the activation policy around an update shown, and the breadcrumbs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "App/Update/LiveStandardUpdater.h"
#include "App/Update/LiveUpdateController.h"
#include "Fakes/RecordingLiveTelemetry.h"
#include "dispatch/manual_executor.h"
#include "scripted_updater.h"

namespace marlo {
namespace {

using namespace std::chrono_literals;
using fakes::Breadcrumb;
using testing::ElementsAre;

// The shutdown coordinator as the delegate sees it: one run, shared by every caller.
class FakeShutdownCoordinator final : public LiveShutdownCoordinating {
 public:
  // Only the first call counts as a run; a later call made before the end just joins the waiters.
  // Once the shutdown is complete, the callback runs at once, inside this call.
  void shutdown(std::function<void()> done) override {
    if (complete) return done();
    if (!started) {
      started = true;
      ++runs;
    }
    waiters.push_back(std::move(done));
  }
  bool permitsTerminationBeforeShutdownCompletes() const override { return permits; }
  void setPermitsTerminationBeforeShutdownCompletes(bool p) override { permits = p; }

  // The shutdown action returns.
  void finish() {
    // The flag is set before the callbacks run, so one that calls shutdown() again is answered at
    // once instead of being queued. Moving the list out keeps the loop off a vector that a
    // callback could change, and leaves nothing for a second finish() to call.
    complete = true;
    auto w = std::move(waiters);
    for (auto& f : w) f();
  }
  // The application delegate's first question on a request to terminate.
  bool delegateTerminatesNow() const { return complete || permits; }

  int runs = 0;
  bool started = false;
  bool complete = false;
  bool permits = false;
  std::vector<std::function<void()>> waiters;
};

class UpdateControllerTest : public testing::Test {
 protected:
  UpdateControllerTest() {
    LiveUpdateApplicationActions actions;
    // Both application actions and policy changes go into the one list, so a test can check their
    // order relative to each other as well as their number.
    actions.setActivationPolicy = [this](appkit::ActivationPolicy p) {
      app.push_back(p == appkit::ActivationPolicy::regular ? "regular" : "accessory");
    };
    actions.activate = [this] { app.push_back("activate"); };
    actions.requestInformationalAttention = [this] { app.push_back("attention"); };
    controller = std::make_unique<LiveUpdateController>(
        shutdown, telemetry, std::move(actions), main,
        [this](updater::UpdaterDelegate& d, updater::UserDriverDelegate& u) {
          ++made;
          scripted = std::make_shared<testsupport::ScriptedUpdater>(d, u);
          return scripted;
        });
    // Asking for the updater here means that `scripted` is set before a test body begins.
    controller->updaterController();
  }

  dispatch::ManualExecutor main;
  std::shared_ptr<FakeShutdownCoordinator> shutdown = std::make_shared<FakeShutdownCoordinator>();
  fakes::RecordingLiveTelemetry telemetry;
  std::vector<std::string> app;
  int made = 0;
  std::shared_ptr<testsupport::ScriptedUpdater> scripted;
  // Declared last so that it is destroyed first, while the executor, the telemetry and the list
  // its callbacks write to still exist.
  std::unique_ptr<LiveUpdateController> controller;
};

TEST_F(UpdateControllerTest, TheUpdaterIsMadeOnceAndStarted) {
  // This is a further request after the one in the fixture's constructor. It must return the same
  // object, and the count of factory calls must stay at one.
  EXPECT_EQ(&controller->updaterController(), scripted.get());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(scripted->starts, 1);
  EXPECT_TRUE(controller->updaterController().updater()->canCheckForUpdates());
  EXPECT_TRUE(scripted->gentleReminders());
}

TEST_F(UpdateControllerTest, ShutdownDoneAtTwoSecondsResumesComplete) {
  ASSERT_TRUE(scripted->install({"1.5", "https://marlo.example/r"}));
  EXPECT_EQ(scripted->handlerCalls, 0);
  // The shutdown is made to end at 2 s of virtual time, well inside the 5 s limit.
  main.schedule(2s, [this] { shutdown->finish(); });

  // Time stops 1 ms short of the end of the shutdown: the run has begun, but the handler must
  // still be waiting. The next millisecond reaches 2000 ms, where finish() calls the waiter and
  // the handler runs within that same advance.
  main.advance(1999ms);
  EXPECT_EQ(shutdown->runs, 1);  // task A started it on the next turn
  EXPECT_EQ(scripted->handlerCalls, 0);
  main.advance(1ms);
  EXPECT_EQ(scripted->handlerCalls, 1);
  EXPECT_EQ(scripted->relaunches, 1);
  EXPECT_EQ(telemetry.breadcrumbs().at(2),  // after install-update and prepare-relaunch
            (Breadcrumb{"app.update", "Continuing update installation",
                        {{"cleanup_status", "complete"}, {"component", "updater"}, {"operation", "continue-installation"}}}));

  // At 5 s the timer sets the flag (harmless now) and its resume finds the handler gone.
  const auto before = telemetry.breadcrumbs().size();
  // 2 s and 3 s add up to the 5 s limit. The handler count and the number of breadcrumbs must not
  // move, and no timer may be left behind.
  main.advance(3s);
  EXPECT_TRUE(shutdown->permits);
  EXPECT_EQ(scripted->handlerCalls, 1);
  EXPECT_EQ(telemetry.breadcrumbs().size(), before);
  EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST_F(UpdateControllerTest, StillRunningAtFiveSecondsTimesOutWithTheFlagAlreadySet) {
  bool flagInHandler = false;
  bool terminatesNowInHandler = false;
  // This controller replaces the fixture's, with no application actions, and `scripted` now points
  // to the updater made for it. The test then calls shouldPostponeRelaunch() directly, so that it
  // can pass a handler of its own.
  controller = std::make_unique<LiveUpdateController>(
      shutdown, telemetry, LiveUpdateApplicationActions{}, main,
      [this](updater::UpdaterDelegate& d, updater::UserDriverDelegate& u) {
        return scripted = std::make_shared<testsupport::ScriptedUpdater>(d, u);
      });
  controller->updaterController();
  ASSERT_TRUE(controller->shouldPostponeRelaunch({"1.5", "https://marlo.example/r"}, [&] {
    // Both values are sampled inside the handler, because a check made afterwards could not tell
    // whether the permit came before or after the call. They start as false, so finding them true
    // also proves that the handler ran.
    flagInHandler = shutdown->permits;
    terminatesNowInHandler = shutdown->delegateTerminatesNow();
  }));
  main.advance(4999ms);
  EXPECT_FALSE(shutdown->permits);
  EXPECT_FALSE(shutdown->delegateTerminatesNow());
  main.advance(1ms);
  // The shutdown has not finished, so the delegate's answer is `false || true`: the permit alone
  // lets the application terminate. Were the flag set after the handler, a request to terminate
  // made from within it would be held back.
  EXPECT_TRUE(flagInHandler);
  EXPECT_TRUE(terminatesNowInHandler);  // the updater's request to terminate goes through at once
  EXPECT_EQ(telemetry.breadcrumbs().back().data.at("cleanup_status"), "timed-out");

  // The shutdown ends later: its resume does nothing and adds nothing.
  const auto before = telemetry.breadcrumbs().size();
  // The controller's callback is still among the waiters and is called now, after the timeout has
  // already resumed the installation. An unchanged count shows that it adds no second "complete"
  // breadcrumb.
  shutdown->finish();
  EXPECT_EQ(telemetry.breadcrumbs().size(), before);
}

TEST_F(UpdateControllerTest, AQuitDuringTheWaitSharesTheOneShutdown) {
  ASSERT_TRUE(scripted->install({"1.5", "https://marlo.example/r"}));
  // Running the queued turn lets the controller start the shutdown first, so the quit below joins
  // a run already in progress.
  main.runPending();
  int delegateReplies = 0;
  shutdown->shutdown([&] { ++delegateReplies; });  // the delegate, on the user's quit
  main.advance(1s);
  shutdown->finish();
  EXPECT_EQ(shutdown->runs, 1);
  EXPECT_EQ(delegateReplies, 1);
  EXPECT_EQ(scripted->handlerCalls, 1);
  // This takes the clock to 11 s, past the 5 s limit, to show that the timeout does not call the
  // handler a second time.
  main.advance(10s);
  EXPECT_EQ(scripted->handlerCalls, 1);
}

TEST_F(UpdateControllerTest, ScheduledAndUserInitiatedShows) {
  scripted->showUpdate({"1.5", "https://marlo.example/r"}, /*userInitiated=*/true);
  scripted->finishSession();
  scripted->showUpdate({"1.5", "https://marlo.example/r"}, /*userInitiated=*/false);
  scripted->finishSession();
  // The first three entries belong to the update the user asked for, the last three to the
  // scheduled one. Both switch to the regular policy and return to accessory when the session
  // ends; only the first activates the application, while the other asks for attention.
  EXPECT_THAT(app, ElementsAre("regular", "activate", "accessory", "regular", "attention", "accessory"));
  EXPECT_TRUE(telemetry.breadcrumbs().empty());
}

TEST_F(UpdateControllerTest, BreadcrumbsOfAnInstallation) {
  ASSERT_TRUE(scripted->install({"1.5", "https://marlo.example/r"}));
  // The queued turn must run before finish(), so that the controller is already waiting on the
  // shutdown. No virtual time passes, so the timeout plays no part.
  main.runPending();
  shutdown->finish();
  const auto b = telemetry.breadcrumbs();
  ASSERT_EQ(b.size(), 4u);
  for (const auto& crumb : b) EXPECT_EQ(crumb.category, "app.update");
  // The maps are compared whole, so an extra key, such as one carrying the version or the release
  // link, would fail the test.
  EXPECT_EQ(b[0].data, (LiveTelemetryData{{"component", "updater"}, {"operation", "install-update"}}));
  EXPECT_EQ(b[1], (Breadcrumb{"app.update", "Preparing to relaunch after update",
                              {{"component", "updater"}, {"operation", "prepare-relaunch"}}}));
  EXPECT_EQ(b[2].data, (LiveTelemetryData{{"cleanup_status", "complete"},
                                          {"component", "updater"},
                                          {"operation", "continue-installation"}}));
  EXPECT_EQ(b[3].data, (LiveTelemetryData{{"component", "updater"}, {"operation", "relaunch-application"}}));
  // For the first and last breadcrumbs only the presence of a message is checked, so their wording
  // can change without breaking this test.
  EXPECT_FALSE(b[0].message.empty());
  EXPECT_FALSE(b[3].message.empty());
}

TEST(StandardUpdater, WithoutAFeedItCannotCheckAndItsTextsComeFromTheTables) {
  const auto resources = foundation::Bundle::open(MARLO_LIVE_RESOURCES_DIR);
  ASSERT_TRUE(resources);
  const auto strings = LiveStrings::forLanguage(*resources, LiveInterfaceLanguage::en, LiveFormattingLocale::root());
  const auto texts = liveUpdateUserDriverTexts(strings);
  EXPECT_EQ(texts.availableMessage("1.5", "1.4.2"),
            "Marlo Live 1.5 is out; you have 1.4.2. The release page says what is new and how to get it.");
  EXPECT_EQ(texts.upToDateMessage("1.4.2"), "Version 1.4.2 is the newest.");
  EXPECT_EQ(texts.windowTitle, "Marlo Live");

  dispatch::ManualExecutor main;
  fakes::RecordingLiveTelemetry telemetry;
  // The dictionary holds a version and nothing else, so there is no feed entry for the updater to
  // use. It is passed by pointer and declared before the controller, and so outlives it.
  const foundation::Dictionary shipped = {{"CFBundleShortVersionString", "1.4.2"}};
  LiveUpdateController controller(std::make_shared<FakeShutdownCoordinator>(), telemetry, {}, main,
                                  liveStandardUpdaterFactory(&shipped, strings, {}, main));
  EXPECT_FALSE(controller.updaterController().updater()->canCheckForUpdates());
}

}  // namespace
}  // namespace marlo
