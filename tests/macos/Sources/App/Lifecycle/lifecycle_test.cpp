// The delegate and the shutdown coordinator on the manual executor, with the real application
// object whose exit is recorded, a fake tray surface and a shutdown action the test finishes by
// hand (standing in for the store and its engine). Also the setup closures' table and the menu
// presentation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/Lifecycle/LiveAppDelegate.h"
#include "App/Lifecycle/LiveMenuPresentation.h"
#include "App/Lifecycle/LiveSetupSlot.h"
#include "App/Lifecycle/LiveShutdownCoordinator.h"
#include "App/LiveStatusItemController.h"
#include "Fakes/RecordingLiveTelemetry.h"
#include "dispatch/manual_executor.h"

namespace marlo {
namespace {

using appkit::TerminateReply;
using appkit::TerminationState;

// A tray surface with no window behind it. Its stop() count is what the termination table compares
// with trayStops.
class FakeSurface final : public appkit::LiveStatusItemSurface {
 public:
  bool isMixerShown() const override { return false; }
  void installActions(Action, Action, Action) override {}
  bool start() override { return true; }
  void stop() override { ++stops; }
  bool presentMixer() override { return false; }
  void focusMixer() override {}
  void closeMixer() override {}
  void showContextMenu() override {}
  int stops = 0;
};

// Setup that records calls: completed is set by the test, and presentations keeps the reloads
// argument of the calls in order, so a test can check both how often setup was presented and with
// what value.
class FakeSetup final : public LiveSetupCoordinating {
 public:
  void start() override { ++starts; }
  bool isSetupCompleted() const override { return completed; }
  void presentSetup(bool reloads) override { presentations.push_back(reloads); }
  int starts = 0;
  bool completed = false;
  std::vector<bool> presentations;
};

// The application, its delegate and a shutdown whose end the test decides.
struct Lifecycle {
  // Declared ahead of the coordinator, the status item controller and the delegate, which are all
  // built with it; members are destroyed in reverse order, so the executor outlives them. Posted
  // work waits here until a test calls runPending().
  dispatch::ManualExecutor main;
  fakes::RecordingLiveTelemetry telemetry;
  std::vector<int> exits;
  // The exit handler records the code instead of ending the process, so a test can go on after a
  // quit and see whether it happened once, twice or not at all.
  appkit::LiveApplication app{[this](int code) { exits.push_back(code); }};
  int actionRuns = 0;
  LiveShutdownCoordinator::Done finishAction;  // set while the action runs
  // The action counts its start and parks the completion in finishAction. The shutdown then stays
  // under way until finish() is called, which lets a test place further quits in between.
  std::shared_ptr<LiveShutdownCoordinator> coordinator = std::make_shared<LiveShutdownCoordinator>(
      [this](LiveShutdownCoordinator::Done done) {
        ++actionRuns;
        finishAction = std::move(done);
      },
      main);
  std::shared_ptr<FakeSurface> surface = std::make_shared<FakeSurface>();
  std::shared_ptr<LiveStatusItemController> statusItem =
      std::make_shared<LiveStatusItemController>(surface, [] {}, [] {}, main);
  LiveAppDelegate delegate{telemetry, main};

  Lifecycle() {
    delegate.setShutdownCoordinator(coordinator);
    delegate.setStatusItemController(statusItem);
    app.setDelegate(&delegate);
  }
  void finish() {
    ASSERT_TRUE(finishAction);
    // Empties finishAction before calling it, so one completion is used once, and a second
    // finish() without a new run fails the assertion above.
    std::exchange(finishAction, nullptr)();
  }
};

TEST(LiveAppDelegate, LaunchSetsAccessoryStartsSetupNextTurnAndLeavesTheBreadcrumb) {
  Lifecycle l;
  auto setup = std::make_shared<FakeSetup>();
  l.delegate.setSetupCoordinator(setup);
  // The policy and the breadcrumb are in place when this returns, while the start of setup is
  // still queued on the executor. That is why starts is 0 until runPending() and 1 after it.
  l.app.finishLaunching();
  EXPECT_EQ(l.app.activationPolicy(), appkit::ActivationPolicy::accessory);
  EXPECT_EQ(setup->starts, 0) << "setup starts after the launch notification has returned";
  ASSERT_EQ(l.telemetry.breadcrumbs().size(), 1u);
  EXPECT_EQ(l.telemetry.breadcrumbs()[0],
            (fakes::Breadcrumb{"app.lifecycle", "Application finished launching", {{"operation", "finish-launch"}}}));
  l.main.runPending();
  EXPECT_EQ(setup->starts, 1);
}

TEST(LiveAppDelegate, ASetupCoordinatorReleasedBeforeTheLaunchTaskMakesItANoOp) {
  Lifecycle l;
  auto setup = std::make_shared<FakeSetup>();
  l.delegate.setSetupCoordinator(setup);
  l.app.finishLaunching();
  // With the delegate's reference dropped here and the test's own just below, the queued launch
  // task finds no coordinator. It must cope with that and must not leave one alive, which the
  // expired weak pointer shows.
  l.delegate.setSetupCoordinator(nullptr);
  const std::weak_ptr<FakeSetup> weak = setup;
  setup.reset();
  l.main.runPending();
  EXPECT_TRUE(weak.expired());
}

// Termination requests against the shutdown's progress. Each row: what happens before the
// quit(s), then what the application and the shutdown show.
TEST(LiveAppDelegate, TerminationTable) {
  // The last three fields are the totals after the scenario and one more turn of the executor:
  // runs of the shutdown action, exit codes recorded and stops of the tray surface.
  struct Row {
    const char* name;
    std::function<void(Lifecycle&)> scenario;
    int actionRuns;
    std::vector<int> exits;
    int trayStops;
  };
  const std::vector<Row> rows = {
      {"one quit defers until the shutdown finished, then exits once",
       [](Lifecycle& l) {
         l.app.terminate();
         EXPECT_EQ(l.app.terminationState(), TerminationState::awaitingReply);
         // This turn starts the action, which parks its completion, so the quit is still
         // unanswered and exits is empty. finish() then lets the reply through, giving one run,
         // exits {0} and one tray stop.
         l.main.runPending();
         EXPECT_TRUE(l.exits.empty()) << "no reply before the engine stopped";
         l.finish();
       },
       1, {0}, 1},
      {"two quits in a row: the second defers and starts nothing",
       [](Lifecycle& l) {
         l.app.terminate();
         l.main.runPending();
         l.app.terminate();
         l.main.runPending();
         // Both requests are now pending on the one run. A single finish() answers them together,
         // hence one action run and one exit, not two.
         EXPECT_TRUE(l.delegate.isTerminating());
         l.finish();
       },
       1, {0}, 1},
      {"a quit after the shutdown completed: now",
       [](Lifecycle& l) {
         // The shutdown is started without a quit and with a null completion, which the
         // coordinator accepts. Once it is complete, terminate() has nothing to wait for, and the
         // action count stays at 1.
         l.coordinator->shutdown(nullptr);
         l.main.runPending();
         l.finish();
         ASSERT_TRUE(l.coordinator->isShutdownComplete());
         l.app.terminate();
       },
       1, {0}, 1},
      {"a quit after the update's wait ran out, shutdown still running: now",
       [](Lifecycle& l) {
         l.coordinator->shutdown(nullptr);
         l.main.runPending();
         // Lets a quit through although the action has not finished. finish() is not called in
         // this row, so the exit can't have come from the completion.
         l.coordinator->setPermitsTerminationBeforeShutdownCompletes(true);
         l.app.terminate();
       },
       1, {0}, 1},
      {"a quit during the update's shutdown joins that run",
       [](Lifecycle& l) {
         // The first caller's completion and the later quit wait on the same run: finish() calls
         // the completion once, and the action count stays at 1. The counter is a local captured
         // by reference, so the completion has to run before this scenario returns.
         int updateWaits = 0;
         l.coordinator->shutdown([&] { ++updateWaits; });
         l.main.runPending();
         l.app.terminate();
         l.main.runPending();
         EXPECT_TRUE(l.exits.empty());
         l.finish();
         EXPECT_EQ(updateWaits, 1);
       },
       1, {0}, 1},
      {"the deferred quit keeps the event loop serving: other jobs run meanwhile",
       [](Lifecycle& l) {
         l.app.terminate();
         int served = 0;
         // Posted after the quit was deferred. It runs in the same turn that starts the action,
         // before finish(), so a pending quit must not block the executor.
         l.main.post([&] { ++served; });
         l.main.runPending();
         EXPECT_EQ(served, 1);
         l.finish();
       },
       1, {0}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh set of objects per row, since termination and shutdown are one-way and would carry
    // over into the next row.
    Lifecycle l;
    row.scenario(l);
    // Delivers whatever the scenario left queued, such as a reply to the quit, before the totals
    // are compared.
    l.main.runPending();
    EXPECT_EQ(l.actionRuns, row.actionRuns);
    EXPECT_EQ(l.exits, row.exits);
    EXPECT_EQ(l.surface->stops, row.trayStops);
    EXPECT_EQ(l.app.terminationState(), TerminationState::terminated);
  }
}

// With no coordinator set the delegate has nothing to wait for: the exit is recorded inside
// terminate(), without a turn of the executor.
TEST(LiveAppDelegate, WithoutAShutdownCoordinatorAQuitIsImmediate) {
  dispatch::ManualExecutor main;
  fakes::RecordingLiveTelemetry telemetry;
  std::vector<int> exits;
  appkit::LiveApplication app{[&](int code) { exits.push_back(code); }};
  LiveAppDelegate delegate{telemetry, main};
  app.setDelegate(&delegate);
  app.terminate();
  EXPECT_EQ(exits, std::vector<int>{0});
}

// Callers join at four moments: before the action begins (two of them), while it runs and after it
// has ended. They share one run and are called back in the order they asked.
TEST(LiveShutdownCoordinator, OneRunForEveryCallerWithTheFlagSetBeforeTheWaitersHearOfIt) {
  dispatch::ManualExecutor main;
  int runs = 0;
  LiveShutdownCoordinator::Done finish;
  LiveShutdownCoordinator coordinator(
      [&](LiveShutdownCoordinator::Done done) {
        ++runs;
        finish = std::move(done);
      },
      main);
  std::vector<std::string> journal;
  // The completion reads the flag at the moment it is called, so "complete=1" in the journal
  // proves the flag was set first. A waiter that asks for a quit from its callback would otherwise
  // still find the shutdown unfinished.
  coordinator.shutdown([&] { journal.push_back(std::string("first complete=") + (coordinator.isShutdownComplete() ? "1" : "0")); });
  EXPECT_TRUE(coordinator.hasStarted());
  EXPECT_EQ(runs, 0) << "the action starts on the next turn";
  coordinator.shutdown([&] { journal.push_back("second"); });  // before the action began
  main.runPending();
  coordinator.shutdown([&] { journal.push_back("third"); });
  EXPECT_EQ(runs, 1);
  finish();
  finish();  // a second answer of the action changes nothing
  EXPECT_EQ(journal, (std::vector<std::string>{"first complete=1", "second", "third"}));
  coordinator.shutdown([&] { journal.push_back("late"); });
  // Checked before the executor runs again, so the callback came from within shutdown() itself and
  // was not queued.
  EXPECT_EQ(journal.back(), "late") << "a caller after the end returns at once";
  main.runPending();
  EXPECT_EQ(runs, 1);
}

// Runs the action with a store whose completion the test holds. Flushing has to wait for that
// completion, telemetry goes before analytics, and the action's own completion comes last, even
// when there is nothing to flush, as in the first row.
TEST(LiveShutdownCoordinator, TheActionShutsTheStoreDownThenFlushesWhatIsRunning) {
  struct Row {
    bool telemetryStarted;
    bool analyticsCollecting;
    std::vector<std::string> journal;
  };
  const std::vector<Row> rows = {
      {false, false, {"store", "store-done", "done"}},
      {true, false, {"store", "store-done", "telemetry", "done"}},
      {false, true, {"store", "store-done", "analytics", "done"}},
      {true, true, {"store", "store-done", "telemetry", "analytics", "done"}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> journal;
    std::function<void()> storeDone;
    LiveShutdownSteps steps;
    steps.shutdownStore = [&](std::function<void()> done) {
      journal.push_back("store");
      storeDone = std::move(done);
    };
    steps.isTelemetryStarted = [&] { return row.telemetryStarted; };
    steps.flushTelemetry = [&] { journal.push_back("telemetry"); };
    steps.isAnalyticsCollecting = [&] { return row.analyticsCollecting; };
    steps.flushAnalytics = [&] { journal.push_back("analytics"); };
    auto action = makeLiveShutdownAction(std::move(steps));
    action([&] { journal.push_back("done"); });
    EXPECT_EQ(journal, std::vector<std::string>{"store"}) << "nothing is flushed before the engine stopped";
    journal.push_back("store-done");
    // The rest of the action runs inside this call, so the journal can be compared at once. With
    // both services on, it adds "telemetry", "analytics" and "done" after "store-done".
    storeDone();
    EXPECT_EQ(journal, row.journal);
  }
}

// Covers two ways of answering whether setup is incomplete. The launch pair uses the value known
// at launch until the slot holds a coordinator, then asks that coordinator; the coordinator pair
// asks it from the start.
TEST(LiveSetupClosures, LaunchAndCoordinatorPairs) {
  auto slot = std::make_shared<LiveSetupSlot>();
  auto setup = std::make_shared<FakeSetup>();
  struct Row {
    const char* name;
    bool incompleteAtLaunch;
    bool inSlot;
    bool completedNow;
    bool expectIncomplete;
    bool expectPresented;
  };
  // In the first row the fake is completed but not in the slot, so the launch value still answers
  // "incomplete" and presenting does nothing. In the third the same fake is in the slot and
  // overrides the launch value: setup counts as complete, and presenting reaches it.
  const std::vector<Row> launchRows = {
      {"empty slot answers the launch value (incomplete)", true, false, true, true, false},
      {"empty slot answers the launch value (complete)", false, false, false, false, false},
      {"filled slot reads the coordinator (completed since launch)", true, true, true, false, true},
      {"filled slot reads the coordinator (not completed)", false, true, false, true, true},
  };
  for (const auto& row : launchRows) {
    SCOPED_TRACE(row.name);
    slot->coordinator = row.inSlot ? setup : nullptr;
    setup->completed = row.completedNow;
    setup->presentations.clear();
    const auto closures = makeLaunchSetupClosures(slot, row.incompleteAtLaunch);
    EXPECT_EQ(closures.isLiveSetupIncomplete(), row.expectIncomplete);
    closures.presentLiveSetup();
    // The single true is the reloads argument, so presenting through the closures asks for a
    // reload.
    EXPECT_EQ(setup->presentations, row.expectPresented ? std::vector<bool>{true} : std::vector<bool>{});
  }

  // The last row left the coordinator in the slot. Emptying it means the slot can't keep the
  // coordinator alive when the test releases it below.
  slot->coordinator.reset();
  const auto closures = makeCoordinatorSetupClosures(setup);
  setup->presentations.clear();
  setup->completed = false;
  EXPECT_TRUE(closures.isLiveSetupIncomplete());
  setup->completed = true;  // completed while running: seen without a restart
  EXPECT_FALSE(closures.isLiveSetupIncomplete());
  closures.presentLiveSetup();
  EXPECT_EQ(setup->presentations, std::vector<bool>{true});
  setup.reset();  // the pair holds the coordinator weakly
  // With the coordinator gone the answer falls back to "not incomplete", so a late caller is not
  // sent to a setup that no longer exists.
  EXPECT_FALSE(closures.isLiveSetupIncomplete());
  closures.presentLiveSetup();  // nothing to present, nothing happens
}

// Announcements are counted at once, but observers hear of them on the executor's next turn. Two
// toggles before that turn give a count of 2 and a single refresh, so an observer should read the
// current state and not count refreshes as toggles.
TEST(LiveMenuPresentation, StartsHiddenAndEachToggleAnnouncesAChange) {
  dispatch::ManualExecutor main;
  LiveMenuPresentation presentation(main);
  EXPECT_FALSE(presentation.isDeveloperSectionVisible());
  int refreshes = 0;
  auto token = presentation.observable().observeRefresh([&] { ++refreshes; });
  presentation.toggleDeveloperSection();
  EXPECT_TRUE(presentation.isDeveloperSectionVisible());
  presentation.toggleDeveloperSection();
  EXPECT_FALSE(presentation.isDeveloperSectionVisible());
  main.runPending();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(presentation.observable().announcementCount(), 2u);
}

}  // namespace
}  // namespace marlo
