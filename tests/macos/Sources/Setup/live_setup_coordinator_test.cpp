// The first-run setup coordinator on fakes and the manual executor: launches, the system-audio
// step, opening Marlo Live, closing the window, the analytics policy and choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeSetupAnalytics.h"
#include "Fakes/RecordingLiveTelemetry.h"
#include "Setup/LiveSetupCoordinator.h"
#include "dispatch/manual_executor.h"
#include "foundation/user_defaults.h"

namespace marlo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Audio = LiveSetupSystemAudioState;

// Fixture that records the presenter's calls and the setup actions in one journal, so a test can
// check their order across both. The permission and mixer answers are held back until the test
// gives them, which lets it look at the state in between.
class SetupCoordinatorTest : public testing::Test {
 protected:
  // The window controller as the coordinator sees it: closing reports windowDidClose() at once,
  // inside closeWindow(), as the real window's close event does.
  class FakePresenter final : public LiveSetupWindowPresenting {
   public:
    explicit FakePresenter(SetupCoordinatorTest& t) : t_(t) {}
    void show() override { t_.journal.push_back("show"); }
    void orderOutWindow() override { t_.journal.push_back("orderOut"); }
    void closeWindow() override {
      t_.journal.push_back("close");
      t_.coordinator->windowDidClose();
    }

   private:
    // Not owning: the fixture holds the presenter and outlives it.
    SetupCoordinatorTest& t_;
  };

  // Builds the coordinator from what the fixture holds now and replaces any earlier one. Stored
  // flags and analytics.known have to be set first, while statusItemStarts is read at each call
  // and may change later.
  void make() {
    LiveSetupActions actions;
    actions.requestSystemAudio = [this](std::function<void(LiveSystemAudioPermissionResult)> done) {
      journal.push_back("request");
      // Only the latest request is kept, so a test answers one before it starts the next.
      permission = std::move(done);
    };
    actions.openSystemAudioSettings = [this] { journal.push_back("openSettings"); };
    actions.startStatusItem = [this] {
      journal.push_back("startStatusItem");
      return statusItemStarts;
    };
    actions.stopStatusItem = [this] { journal.push_back("stopStatusItem"); };
    actions.showMixer = [this](std::function<void(bool)> done) {
      journal.push_back("showMixer");
      mixer = std::move(done);
    };
    actions.quitApplication = [this] { journal.push_back("quit"); };
    coordinator = std::make_unique<LiveSetupCoordinator>(persistence, analytics, std::move(actions), telemetry, main);
    coordinator->setWindowPresenter(presenter);
  }

  // An empty optional leaves the key as it is and does not clear it. A test that needs a flag gone
  // removes the key or takes new defaults.
  void flags(std::optional<foundation::Value> completed, std::optional<foundation::Value> systemAudio) {
    if (completed) defaults->set(kSetupCompletedDefaultsKey, *completed);
    if (systemAudio) defaults->set(kSetupSystemAudioDefaultsKey, *systemAudio);
  }

  dispatch::ManualExecutor main;
  std::shared_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
  // Built over the defaults above, so a test that swaps in new defaults has to rebuild this as
  // well.
  std::shared_ptr<UserDefaultsLiveSetupPersistence> persistence =
      std::make_shared<UserDefaultsLiveSetupPersistence>(*defaults);
  FakeSetupAnalytics analytics;
  fakes::RecordingLiveTelemetry telemetry;
  std::shared_ptr<FakePresenter> presenter = std::make_shared<FakePresenter>(*this);
  std::vector<std::string> journal;
  bool statusItemStarts = true;
  std::function<void(LiveSystemAudioPermissionResult)> permission;
  std::function<void(bool)> mixer;
  // Declared last and so destroyed first, while the executor, analytics, telemetry and journal it
  // was wired to still exist.
  std::unique_ptr<LiveSetupCoordinator> coordinator;
};

// The completed flag alone picks the path: set, the launch starts the status item and asks for no
// policy; unset, it shows the window and asks once. The system-audio flag only sets the state of
// that step. Opening needs both a completed step and an unfinished setup, so with both flags true
// canOpen is false. The string "true" and the number 1 count as unset, giving the same row as a
// first launch.
TEST_F(SetupCoordinatorTest, LaunchOverTheTwoFlags) {
  const struct {
    const char* name;
    std::optional<foundation::Value> completed, systemAudio;
    std::vector<std::string> journal;
    Audio audio;
    bool canOpen;
    size_t policyRequests;
  } cases[] = {
      {"first launch", {}, {}, {"show"}, Audio::ready, false, 1},
      {"permission remembered", {}, true, {"show"}, Audio::completed, true, 1},
      {"completed", true, true, {"startStatusItem"}, Audio::completed, false, 0},
      {"completed, permission not remembered", true, {}, {"startStatusItem"}, Audio::ready, false, 0},
      {"flags that are not booleans read false", "true", 1, {"show"}, Audio::ready, false, 1},
  };
  for (const auto& c : cases) {
    defaults = foundation::UserDefaults::inMemory();
    persistence = std::make_shared<UserDefaultsLiveSetupPersistence>(*defaults);
    // The analytics fake is shared by all rows, so requests left by the previous row would be
    // added to this row's count.
    analytics.pending.clear();
    journal.clear();
    flags(c.completed, c.systemAudio);
    make();
    coordinator->start();
    EXPECT_EQ(journal, c.journal) << c.name;
    EXPECT_EQ(coordinator->systemAudioState(), c.audio) << c.name;
    EXPECT_EQ(coordinator->canOpenMarloLive(), c.canOpen) << c.name;
    EXPECT_EQ(coordinator->isWindowPresented(), c.journal.front() == "show") << c.name;
    EXPECT_EQ(analytics.pending.size(), c.policyRequests) << c.name;
    coordinator->presentSetup(true);  // the store's way in: nothing once setup is complete
    main.runPending();
    // Two shows are the launch and the call to presentSetup(). A completed launch has none, as
    // both leave the window alone.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "show"), c.journal.front() == "show" ? 2 : 0) << c.name;
  }
}

TEST_F(SetupCoordinatorTest, DeniedThenCheckAgainThenGrantedIsRemembered) {
  make();
  coordinator->start();
  coordinator->enableSystemAudio();
  EXPECT_EQ(coordinator->systemAudioState(), Audio::requesting);
  EXPECT_FALSE(coordinator->canEnableSystemAudio());
  coordinator->enableSystemAudio();  // pressed again while the request runs: nothing
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "request"), 1);

  // The answer takes effect inside this call; no executor turn is needed before the state is read.
  permission(LiveSystemAudioPermissionResult::denied);
  EXPECT_EQ(coordinator->systemAudioState(), Audio::denied);
  // A denial is not remembered as a grant, so it does not unlock the open step on a later launch.
  EXPECT_FALSE(defaults->boolean(kSetupSystemAudioDefaultsKey));
  EXPECT_FALSE(coordinator->canOpenMarloLive());

  bool done = false;
  coordinator->enableSystemAudio([&] { done = true; });  // "check again"
  permission(LiveSystemAudioPermissionResult::granted);
  EXPECT_TRUE(done);
  EXPECT_EQ(coordinator->systemAudioState(), Audio::completed);
  EXPECT_EQ(defaults->boolean(kSetupSystemAudioDefaultsKey), true);
  EXPECT_TRUE(coordinator->canOpenMarloLive());
  EXPECT_FALSE(coordinator->canEnableSystemAudio());
}

TEST_F(SetupCoordinatorTest, ASuccessfulOpenStoresCompletionBeforeClosingAndDoesNotQuit) {
  flags({}, true);
  make();
  coordinator->start();
  // Drops the "show" of the launch so that the journal holds only the steps of the open.
  journal.clear();
  coordinator->openMarloLive();
  EXPECT_THAT(journal, ElementsAre("orderOut", "startStatusItem", "showMixer"));
  EXPECT_FALSE(coordinator->isSetupCompleted());
  // The presenter calls windowDidClose() from inside closeWindow(), and a close before setup is
  // complete quits the application. Completion therefore has to be in place before the close; with
  // the two swapped, a "quit" would follow "close" here.
  mixer(true);
  EXPECT_THAT(journal, ElementsAre("orderOut", "startStatusItem", "showMixer", "close"));  // no "quit"
  EXPECT_EQ(defaults->boolean(kSetupCompletedDefaultsKey), true);
  EXPECT_FALSE(coordinator->isWindowPresented());
  EXPECT_FALSE(coordinator->canOpenMarloLive());
  coordinator->openMarloLive();  // nothing left to open
  EXPECT_EQ(journal.size(), 4u);
}

TEST_F(SetupCoordinatorTest, AFailedOpenRemovesTheStatusItemAndShowsTheWindowAgain) {
  for (const bool statusItemFails : {true, false}) {
    journal.clear();
    flags({}, true);
    statusItemStarts = !statusItemFails;
    make();
    coordinator->start();
    journal.clear();
    coordinator->openMarloLive();
    // When the status item fails the mixer is never requested. On that first pass the stored
    // function is still empty, and calling it would throw std::bad_function_call.
    if (!statusItemFails) mixer(false);
    // Both failures end with the same two steps. The status item is stopped even when its start
    // returned false.
    const std::vector<std::string> expected =
        statusItemFails ? std::vector<std::string>{"orderOut", "startStatusItem", "stopStatusItem", "show"}
                        : std::vector<std::string>{"orderOut", "startStatusItem", "showMixer", "stopStatusItem", "show"};
    EXPECT_EQ(journal, expected) << statusItemFails;
    EXPECT_TRUE(coordinator->didFailToOpenMarloLive());
    EXPECT_FALSE(coordinator->isSetupCompleted());
    EXPECT_TRUE(coordinator->canOpenMarloLive());  // "try again"

    // Trying again clears the failure while it runs.
    statusItemStarts = true;
    // The mixer is not answered this time, so the check below sees the open while it is still
    // running.
    coordinator->openMarloLive();
    EXPECT_FALSE(coordinator->didFailToOpenMarloLive());
  }
}

TEST_F(SetupCoordinatorTest, AFailedStatusItemAtACompletedLaunchReportsOnceAndQuits) {
  flags(true, {});
  statusItemStarts = false;
  make();
  coordinator->start();
  // No window is shown and the status item is not stopped first; a completed launch that cannot
  // put up its item goes straight to quitting.
  EXPECT_THAT(journal, ElementsAre("startStatusItem", "quit"));
  ASSERT_EQ(telemetry.events().size(), 1u);
  EXPECT_EQ(telemetry.events()[0],
            (LiveTelemetryEvent{"Marlo Live could not create its menu bar item",
                                LiveTelemetryLevel::error,
                                {"live", "status-item", "startup-failed"},
                                {{"component", "status-item"},
                                 {"operation", "start-completed-setup"},
                                 {"setup_completed", "true"}}}));
}

// A status item that started but that no tray ever showed: at a completed launch it fails like
// one that could not start (the same event, then quit); during the setup's open, like a failed
// open (the window comes back).
TEST_F(SetupCoordinatorTest, AStatusItemNoTrayShowsFailsLikeOneThatCannotStart) {
  flags(true, {});
  make();
  coordinator->start();
  coordinator->statusItemDidFailToAppear();
  EXPECT_THAT(journal, ElementsAre("startStatusItem", "quit"));
  ASSERT_EQ(telemetry.events().size(), 1u);
  EXPECT_EQ(telemetry.events()[0].fingerprint, (std::vector<std::string>{"live", "status-item", "startup-failed"}));
  EXPECT_EQ(telemetry.events()[0].message, "Marlo Live could not create its menu bar item");

  journal.clear();
  // Needed because flags({}, true) leaves the completed flag from the first half in place, and the
  // launch would skip the setup window.
  defaults->remove(kSetupCompletedDefaultsKey);
  flags({}, true);
  make();
  coordinator->start();
  coordinator->openMarloLive();
  // Cleared after the open, which still waits for the mixer, so only the reaction to the missing
  // item is recorded.
  journal.clear();
  coordinator->statusItemDidFailToAppear();
  EXPECT_THAT(journal, ElementsAre("stopStatusItem", "show"));
  EXPECT_TRUE(coordinator->didFailToOpenMarloLive());
  // Telemetry is not cleared between the halves: the one event is from the completed launch, and
  // the failure during setup adds none.
  EXPECT_EQ(telemetry.events().size(), 1u);
}

TEST_F(SetupCoordinatorTest, ClosingTheWindowBeforeTheEndQuits) {
  make();
  coordinator->start();
  coordinator->windowDidClose();
  // There is no "close" entry because the coordinator did not ask for this one; it was only told
  // of it, as when the user closes the window.
  EXPECT_THAT(journal, ElementsAre("show", "quit"));
  EXPECT_FALSE(coordinator->isWindowPresented());
}

TEST_F(SetupCoordinatorTest, PolicyDecidesTheConsentSection) {
  const struct {
    std::optional<LiveAnalyticsPolicy> answer;
    bool consent;
  } cases[] = {{LiveAnalyticsPolicy::consentRequired, true}, {LiveAnalyticsPolicy::automatic, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    make();
    coordinator->start();
    // Until an answer arrives the section stays hidden, and a failed resolution (nullopt) keeps it
    // hidden.
    EXPECT_FALSE(coordinator->showsAnalyticsConsent());
    analytics.answer(c.answer);
    EXPECT_EQ(coordinator->analyticsPolicy(), c.answer);
    EXPECT_EQ(coordinator->showsAnalyticsConsent(), c.consent);
  }
  // A policy resolved later, by anyone, reaches the coordinator through its observer.
  analytics.observer(LiveAnalyticsPolicy::consentRequired);
  // The last pass ended with no policy, so the section can only have appeared through the
  // observer, which is the one the newest coordinator registered.
  EXPECT_TRUE(coordinator->showsAnalyticsConsent());
}

TEST_F(SetupCoordinatorTest, PolicyReloadOnlyWithoutAKnownPolicy) {
  analytics.known = LiveAnalyticsPolicy::automatic;
  make();  // the earlier policy is applied at construction
  EXPECT_EQ(coordinator->analyticsPolicy(), LiveAnalyticsPolicy::automatic);
  // start() is left out on purpose in this test: it would request the policy itself and blur the
  // count of reloads.
  coordinator->presentSetup(true);
  main.runPending();
  EXPECT_THAT(analytics.pending, IsEmpty());

  analytics.known.reset();
  make();
  coordinator->presentSetup(true);
  EXPECT_THAT(analytics.pending, IsEmpty());  // a task of its own, on the next turn
  main.runPending();
  EXPECT_EQ(analytics.pending.size(), 1u);
  analytics.answer(LiveAnalyticsPolicy::consentRequired);
  EXPECT_TRUE(coordinator->showsAnalyticsConsent());
}

TEST_F(SetupCoordinatorTest, AGoneCoordinatorHearsNothing) {
  make();
  coordinator->start();               // a resolution waits
  coordinator->presentSetup(true);    // a reload task is queued
  coordinator->enableSystemAudio();   // a permission request waits
  coordinator.reset();
  main.runPending();
  // The one request is from start(). A reload that still ran would have made it two.
  EXPECT_EQ(analytics.pending.size(), 1u);  // the queued reload found it gone
  analytics.answer(LiveAnalyticsPolicy::consentRequired);
  analytics.observer(LiveAnalyticsPolicy::automatic);
  // The stored callbacks outlive the coordinator, so each has to notice that it is gone and do
  // nothing. A late grant is not written to the defaults either.
  permission(LiveSystemAudioPermissionResult::granted);
  EXPECT_FALSE(defaults->boolean(kSetupSystemAudioDefaultsKey));
}

TEST_F(SetupCoordinatorTest, TheSharingChoiceIsAnnouncedBeforeItIsWritten) {
  make();
  std::vector<std::string> seen;
  const auto will = coordinator->observable().observeWillChange(
      [&] { seen.push_back(std::string("will:") + (analytics.choice() == LiveAnalyticsSharingChoice::allowed ? "allowed" : "other")); });
  const auto refresh = coordinator->observable().observeRefresh(
      [&] { seen.push_back(std::string("refresh:") + (analytics.choice() == LiveAnalyticsSharingChoice::allowed ? "allowed" : "other")); });
  coordinator->setAnalyticsSharing(true);
  EXPECT_EQ(analytics.choice(), LiveAnalyticsSharingChoice::allowed);
  main.runPending();
  // The first observer runs inside setAnalyticsSharing() and still reads undecided, hence "other".
  // The refresh comes after the write, so it reads allowed.
  EXPECT_THAT(seen, ElementsAre("will:other", "refresh:allowed"));
  coordinator->setAnalyticsSharing(false);
  EXPECT_EQ(analytics.choice(), LiveAnalyticsSharingChoice::declined);
}

}  // namespace
}  // namespace marlo
