// The status item's policy over a fake surface, on virtual time: what each click does, how
// showMixer() tries, pauses, gives up and is cancelled, and how long a started item may wait for
// a tray host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/LiveStatusItemController.h"
#include "dispatch/manual_executor.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace marlo {
namespace {

// Records every call in one log, with the application's activations.
class FakeSurface final : public appkit::LiveStatusItemSurface {
 public:
  // The activation callback of the fixture writes here too, so one list shows the order of
  // activation and surface calls.
  std::vector<std::string> calls;
  bool shown = false;
  int presentSucceedsAt = 1;  // the n-th presentation shows it; 0: never
  int presents = 0;
  bool started = false;
  std::optional<dispatch::Duration> hostAppearsAt;  // since start(); none: never
  std::function<dispatch::Duration()> now;          // the executor's time since start()
  // Kept so that a test can deliver clicks as the tray would, even after the controller is gone.
  Action primary, context, mixerDidClose;

  bool isMixerShown() const override { return shown; }
  void installActions(Action p, Action c, Action m) override {
    primary = std::move(p);
    context = std::move(c);
    mixerDidClose = std::move(m);
  }
  bool start() override {
    calls.push_back("start");
    started = true;
    return true;
  }
  // Reports waiting only when a test has set now, so the tests that leave it empty start no wait
  // for a host. With hostAppearsAt at 9750 ms it is true at 9700 ms and false from 9750 ms on.
  bool isAwaitingTrayHost() const override { return started && now && (!hostAppearsAt || now() < *hostAppearsAt); }
  void stop() override {
    calls.push_back("stop");
    started = false;
  }
  bool presentMixer() override {
    calls.push_back("present");
    ++presents;
    // With presentSucceedsAt at 3, the first two calls return false and the third shows the mixer.
    // With 0 the flag stays as it was, so a test can still set it from outside.
    if (presentSucceedsAt != 0 && presents >= presentSucceedsAt) shown = true;
    return shown;
  }
  void focusMixer() override { calls.push_back("focus"); }
  void closeMixer() override {
    calls.push_back("close");
    shown = false;
  }
  void showContextMenu() override { calls.push_back("menu"); }
};

// controller_ is declared last and so destroyed first, while the surface, the executor and closes_
// it uses still exist. It is optional so that a test can destroy it midway.
class StatusItemControllerTest : public ::testing::Test {
 protected:
  StatusItemControllerTest() {
    controller_.emplace(surface_, [this] { surface_->calls.push_back("activate"); }, [this] { ++closes_; }, executor_);
  }
  dispatch::Duration elapsed() { return executor_.clock().monotonicNow() - start_; }

  dispatch::ManualExecutor executor_;
  const dispatch::Instant start_ = executor_.clock().monotonicNow();
  std::shared_ptr<FakeSurface> surface_ = std::make_shared<FakeSurface>();
  int closes_ = 0;
  std::optional<LiveStatusItemController> controller_;
};

TEST_F(StatusItemControllerTest, ClickPolicy) {
  // A primary click activates the application first even when it then closes the popover, and
  // focuses only after a presentation that worked. A context click does not activate, and closes
  // an open popover before the menu shows.
  struct Case {
    const char* name;
    bool primary;
    bool shown;
    int presentSucceedsAt;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"primary, hidden", true, false, 1, {"activate", "present", "focus"}},
      {"primary, hidden, presentation fails", true, false, 0, {"activate", "present"}},
      {"primary, shown", true, true, 1, {"activate", "close"}},
      {"context, hidden", false, false, 1, {"menu"}},
      {"context, shown", false, true, 1, {"close", "menu"}},
  };
  for (const Case& c : cases) {
    surface_->calls.clear();
    // The controller and surface are shared by all the cases, and presentSucceedsAt counts from
    // this number, so it has to start at 0 each time.
    surface_->presents = 0;
    surface_->shown = c.shown;
    surface_->presentSucceedsAt = c.presentSucceedsAt;
    // Through the actions the controller installed, as the tray delivers clicks.
    (c.primary ? surface_->primary : surface_->context)();
    EXPECT_THAT(surface_->calls, ElementsAreArray(c.calls)) << c.name;
  }
}

TEST_F(StatusItemControllerTest, ForwardsStartStopAndTheCloseActionAndIsHeldWeakly) {
  EXPECT_TRUE(controller_->start());
  controller_->stop();
  surface_->mixerDidClose();
  EXPECT_THAT(surface_->calls, ElementsAre("start", "stop"));
  EXPECT_EQ(closes_, 1);

  // The surface still holds the installed actions after this. They must notice that the controller
  // is gone and do nothing, rather than reach into a destroyed object.
  controller_.reset();
  surface_->calls.clear();
  surface_->primary();
  surface_->context();
  EXPECT_THAT(surface_->calls, IsEmpty());
}

TEST_F(StatusItemControllerTest, ShowMixerTriesTwentyTimesFiftyMillisecondsApart) {
  struct Case {
    const char* name;
    bool shown;
    int presentSucceedsAt;
    std::optional<dispatch::Duration> showElsewhereAt;  // something else shows the popover
    std::optional<dispatch::Duration> cancelAt;
    bool expected;
    // Time from the call to the completion, on the executor's clock.
    dispatch::Duration at;
    int presents;
  };
  // Attempts fall at 0, 50, 100 ms and so on, so the third is at 100 ms and the twentieth at 19 ×
  // 50 = 950 ms. A popover shown at 70 ms is noticed at 100 ms before another attempt, leaving 2
  // presentations. A cancel at 120 ms ends the pause at once, after 3 attempts, without waiting
  // for 150 ms.
  const std::vector<Case> cases = {
      {"already shown", true, 1, {}, {}, true, 0ms, 0},
      {"first attempt", false, 1, {}, {}, true, 0ms, 1},
      {"third attempt", false, 3, {}, {}, true, 100ms, 3},
      {"shown during a pause", false, 0, 70ms, {}, true, 100ms, 2},
      {"never", false, 0, {}, {}, false, 950ms, 20},
      {"cancelled in a pause", false, 0, {}, 120ms, false, 120ms, 3},
  };
  for (const Case& c : cases) {
    surface_->calls.clear();
    surface_->presents = 0;
    surface_->shown = c.shown;
    surface_->presentSucceedsAt = c.presentSucceedsAt;
    // The clock runs on from case to case, so times are measured from here.
    const dispatch::Instant begin = executor_.clock().monotonicNow();
    dispatch::TaskToken token;
    std::optional<bool> result;
    dispatch::Duration finishedAt{};
    controller_->showMixer(token, [&](bool shown) {
      result = shown;
      finishedAt = executor_.clock().monotonicNow() - begin;
    });
    // Each turn applies what happens at t, lets the executor deliver it, and only then moves the
    // clock, so a cancel at 120 ms finishes at 120 ms. The 2 s limit lies well past 950 ms and
    // ends the loop if no result comes.
    for (dispatch::Duration t = 0ms; !result && t < 2s; t += 10ms) {
      // An empty optional equals no duration, so a case without this event, or without a cancel,
      // skips it.
      if (c.showElsewhereAt == t) surface_->shown = true;
      if (c.cancelAt == t) token.cancel();
      executor_.runPending();
      if (!result) executor_.advance(10ms);
    }
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
    EXPECT_EQ(finishedAt, c.at) << c.name;
    EXPECT_EQ(surface_->presents, c.presents) << c.name;
    // One activation, before anything else; a success focuses the popover.
    ASSERT_FALSE(surface_->calls.empty());
    EXPECT_EQ(surface_->calls.front(), "activate") << c.name;
    EXPECT_EQ(std::count(surface_->calls.begin(), surface_->calls.end(), "activate"), 1) << c.name;
    // Compares two truths: focus is the last call exactly when the case expects success.
    EXPECT_EQ(surface_->calls.back() == "focus", c.expected) << c.name;
    // A pause that was cut short must not leave its timer behind.
    EXPECT_EQ(executor_.pendingTimers(), 0u) << c.name;
  }
}

TEST_F(StatusItemControllerTest, ShowMixerEndsFalseWhenTheControllerGoesDuringAPause) {
  surface_->presentSucceedsAt = 0;
  std::optional<bool> result;
  controller_->showMixer(dispatch::TaskToken(), [&](bool shown) { result = shown; });
  // The first attempt has already run inside showMixer(), so the controller goes during the first
  // pause. The caller still gets its answer, false, when the pause ends, and there is no second
  // attempt.
  controller_.reset();
  executor_.advance(50ms);
  EXPECT_EQ(result, false);
  EXPECT_EQ(surface_->presents, 1);
}

// Without a tray host the item cannot be shown: after the wait the controller says so on
// standard error and runs the missing-host action once; a host that comes in time, a stop, or a
// second start() changes that as the table says.
TEST_F(StatusItemControllerTest, TrayHostWaitIsBoundedAndReportedOnce) {
  struct Case {
    const char* name;
    std::optional<dispatch::Duration> hostAppearsAt;
    std::optional<dispatch::Duration> stopAt;
    std::optional<dispatch::Duration> startAgainAt;
    std::optional<dispatch::Duration> missingAt;  // when the action ran; none: never
  };
  // The wait is 10 s from the first start. A second start at 4 s does not restart it, so the
  // action still runs at 10 s and not at 14 s.
  const std::vector<Case> cases = {
      {"no host", {}, {}, {}, 10s},
      {"a host just in time", 9750ms, {}, {}, {}},
      {"a host at once", 0ms, {}, {}, {}},
      {"stopped while waiting", {}, 3s, {}, {}},
      {"started again while waiting", {}, {}, 4s, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto surface = std::make_shared<FakeSurface>();
    LiveStatusItemController controller(surface, [] {}, [] {}, executor_);
    // The executor is shared by the cases, so the surface's clock and the recorded times both
    // count from here.
    const dispatch::Instant begin = executor_.clock().monotonicNow();
    surface->hostAppearsAt = c.hostAppearsAt;
    surface->now = [&] { return executor_.clock().monotonicNow() - begin; };
    std::vector<dispatch::Duration> missing;
    controller.setTrayHostMissingAction([&] { missing.push_back(executor_.clock().monotonicNow() - begin); });
    testing::internal::CaptureStderr();
    ASSERT_TRUE(controller.start());
    // Runs to 15 s, past both the 10 s limit and the 14 s at which a restarted wait would end, so
    // a second report would be seen.
    for (dispatch::Duration t = 0ms; t <= 15s; t += 50ms) {
      if (c.stopAt == t) controller.stop();
      if (c.startAgainAt == t) controller.start();
      executor_.advance(50ms);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.missingAt) {
      EXPECT_THAT(missing, ElementsAre(*c.missingAt));
      EXPECT_THAT(said, testing::HasSubstr("needs a system tray"));
      // One newline means one line of output, which shows the message was not repeated.
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    } else {
      EXPECT_THAT(missing, IsEmpty());
      EXPECT_EQ(said, "");
    }
    EXPECT_EQ(executor_.pendingTimers(), 0u) << "the wait ends with its answer";
  }
}

// The bound is the caller's: the application's 10 s, or another.
TEST_F(StatusItemControllerTest, TrayHostWaitTakesItsBound) {
  surface_->now = [] { return dispatch::Duration::zero(); };  // a host never appears
  int missing = 0;
  controller_->setTrayHostMissingAction([&] { ++missing; }, 600ms);
  testing::internal::CaptureStderr();
  controller_->start();
  // Stops 1 ms short of the 600 ms limit, so the next step shows that the action runs exactly when
  // the wait is over.
  executor_.advance(599ms);
  EXPECT_EQ(missing, 0);
  executor_.advance(1ms);
  EXPECT_EQ(missing, 1);
  // Ends the capture and drops the text, which keeps the expected message out of the test's own
  // output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(LiveStatusItemController::kTrayHostWait, 10s);
}

}  // namespace
}  // namespace marlo
