// The manual executor's virtual time, task tokens and sleeps on it, the snapshot stream and the
// deferred runner: everything that needs no real thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/background_runner.h"
#include "dispatch/group.h"
#include "dispatch/manual_executor.h"
#include "dispatch/snapshot_stream.h"

using namespace std::chrono_literals;
using dispatch::Duration;
using dispatch::ManualExecutor;

namespace {

// Runs executor, stream, group and runner code on one thread, where time moves only through calls
// such as advance() and queued jobs wait until the test pumps them. Sleeps and group notifications
// arrive as jobs on the same ManualExecutor, so a test pumps it with advance() or runPending()
// before reading results. Elapsed times are measured in whole milliseconds from the fixed
// kStartNs, which lets the tests compare exact values instead of tolerances.
std::int64_t msSinceStart(const ManualExecutor& ex) {
  return (ex.clock().monotonicNow() - dispatch::Instant(dispatch::ManualClock::kStartNs)) / 1ms;
}

}  // namespace

TEST(ManualExecutor, FiresTimersInDeadlineOrderAndDrainsPostsBetweenThem) {
  ManualExecutor ex;
  std::vector<std::string> log;
  auto note = [&](std::string what) { log.push_back(what + "@" + std::to_string(msSinceStart(ex))); };

  ex.schedule(30ms, [&] { note("t30"); });
  ex.schedule(10ms, [&] {
    note("t10a");
    ex.post([&] { note("post-from-t10a"); });
    // Its deadline is also 10, but t10b was scheduled earlier, so t10b goes first. The post above
    // needs no deadline and runs even before t10b.
    ex.schedule(0ms, [&] { note("t10-zero-delay"); });  // same deadline, scheduled later
    // Runs at 10, so it is due at 10 + 25 = 35. That lies past the advance to 30 and leaves the
    // one pending timer, 5 ms away, checked below.
    ex.schedule(25ms, [&] { note("t35-beyond-end"); });
  });
  ex.schedule(10ms, [&] { note("t10b"); });
  ex.schedule(20ms, [&] { note("t20"); });
  ex.post([&] { note("post-first"); });

  // Posted work runs before time moves, which is why post-first is logged at 0 although it was
  // submitted last. The end is inclusive: t30 is due at exactly 30 and still fires.
  ex.advance(30ms);
  const std::vector<std::string> expected = {"post-first@0", "t10a@10",  "post-from-t10a@10",
                                             "t10b@10",      "t10-zero-delay@10", "t20@20",
                                             "t30@30"};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(msSinceStart(ex), 30);
  EXPECT_EQ(ex.pendingTimers(), 1u);
  ASSERT_TRUE(ex.nextTimerIn().has_value());
  EXPECT_EQ(*ex.nextTimerIn(), 5ms);

  ex.advanceToNextTimer();
  EXPECT_EQ(log.back(), "t35-beyond-end@35");
  // With no timer left the call runs nothing and returns 0.
  EXPECT_EQ(ex.advanceToNextTimer(), 0u);
}

TEST(ManualExecutor, HostAndMonotonicTimeMoveTogetherAndCancelledTimersNeverFire) {
  ManualExecutor ex;
  const auto host0 = ex.clock().hostNowNs();
  EXPECT_NE(host0, 0u);  // 0 means "no time stamp" to the audio layer
  bool fired = false;
  const auto id = ex.schedule(5ms, [&] { fired = true; });
  EXPECT_TRUE(ex.cancel(id));
  // The first cancel used the id up, so a second one reports that there was nothing to remove.
  EXPECT_FALSE(ex.cancel(id));
  ex.advance(1s);
  EXPECT_FALSE(fired);
  EXPECT_EQ(ex.clock().hostNowNs() - host0, 1'000'000'000u);
  EXPECT_TRUE(ex.isCurrent() == false);
  // Reuses the flag, still false here, to carry isCurrent() out of the job: it is true inside a
  // running job and false outside.
  ex.post([&] { fired = ex.isCurrent(); });
  ex.runPending();
  EXPECT_TRUE(fired);
}

TEST(ManualExecutor, PeriodicSleepLoopTicksOnExactMultiples) {
  ManualExecutor ex;
  dispatch::TaskToken token;
  std::vector<std::int64_t> ticks;
  // A std::function, because a lambda held in an auto variable could not name itself. Each
  // continuation starts the next sleep at the very moment the previous one ended, so ticks do not
  // drift. After 2200 ms the sleep due at 2500 is still pending.
  std::function<void()> loop = [&] {
    dispatch::sleep(ex, token, 500ms, [&](bool cancelled) {
      if (cancelled) return;
      ticks.push_back(msSinceStart(ex));
      loop();
    });
  };
  loop();
  ex.advance(2200ms);
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{500, 1000, 1500, 2000}));
  // Cancelling ends that pending sleep with cancelled set, so the continuation returns before it
  // records a tick or starts another sleep. The later 5 s advance would expose a timer left
  // behind.
  token.cancel();
  ex.runPending();
  ex.advance(5s);
  EXPECT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ex.pendingTimers(), 0u);
}

TEST(TaskToken, CancellationCutsSleepsShortOnVirtualTime) {
  struct Case {
    const char* name;
    bool cancelBeforeSleep;
    Duration cancelAfter;    // virtual time before cancel() (ignored when cancelled before)
    bool expectCancelled;
    std::int64_t expectAtMs;  // when the continuation ran
  };
  const Case cases[] = {
      {"cancel mid-sleep wakes at once", false, 40ms, true, 40},
      {"already cancelled never waits", true, 0ms, true, 0},
      {"sleep that elapsed is not cancelled", false, 150ms, false, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor ex;
    dispatch::TaskToken token;
    if (c.cancelBeforeSleep) token.cancel();
    std::optional<bool> result;
    std::int64_t at = -1;
    dispatch::sleep(ex, token, 100ms, [&](bool cancelled) {
      result = cancelled;
      at = msSinceStart(ex);
    });
    if (!c.cancelBeforeSleep) {
      ex.advance(c.cancelAfter);
      token.cancel();
    }
    // Time does not move here, so a cancelled sleep must finish at the current reading: 40 in the
    // first case, 0 in the second. In the third the sleep already ended at 100, and the cancel at
    // 150 changes nothing.
    ex.runPending();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expectCancelled);
    EXPECT_EQ(at, c.expectAtMs);
    EXPECT_EQ(ex.pendingTimers(), 0u);
  }
}

TEST(TaskToken, ContinuationIsDroppedWhenItsExecutorGoesAway) {
  dispatch::TaskToken token;
  bool ran = false;
  {
    ManualExecutor ex;
    dispatch::sleep(ex, token, 1s, [&](bool) { ran = true; });
  }
  token.cancel();  // must not reach the destroyed executor
  EXPECT_FALSE(ran);
}

TEST(SnapshotStream, KeepsOrderWakesConsumerAndEndsAfterFinish) {
  dispatch::SnapshotStream<int> stream;
  int wakes = 0;
  stream.setWakeCallback([&] { ++wakes; });
  EXPECT_TRUE(stream.push(1));
  EXPECT_TRUE(stream.push(2));
  EXPECT_EQ(stream.tryNext(), 1);
  EXPECT_TRUE(stream.push(3));
  stream.finish();
  stream.finish();
  // A refused push does not wake the consumer, and neither does the repeated finish().
  EXPECT_FALSE(stream.push(4));
  EXPECT_EQ(wakes, 4);  // three pushes and one finish
  // Finished is not yet done: 2 and 3 are still queued, and isDone() turns true once they are
  // drained.
  EXPECT_FALSE(stream.isDone());
  EXPECT_EQ(stream.drain(), (std::vector<int>{2, 3}));
  EXPECT_TRUE(stream.isDone());
  EXPECT_EQ(stream.waitNext(1s), std::nullopt);  // finished: returns at once
}

TEST(Group, NotifiesOnceTheLastMemberLeaves) {
  ManualExecutor ex;
  dispatch::Group group;
  int notified = 0;
  dispatch::async(ex, group, [] {});
  dispatch::async(ex, group, [] {});
  group.notify(ex, [&] { ++notified; });
  // A zero wait only polls. Both jobs are queued for this same thread, so waiting without a bound
  // would block the one thread that can run them.
  EXPECT_FALSE(group.wait(0ms));
  ex.runPending();
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(group.wait(0ms));

  group.notify(ex, [&] { ++notified; });  // idle group: posted at once
  ex.runPending();
  EXPECT_EQ(notified, 2);
}

TEST(Group, DroppedJobStillLeavesTheGroup) {
  dispatch::Group group;
  {
    ManualExecutor ex;
    dispatch::async(ex, group, [] { FAIL() << "never runs"; });
  }  // the executor is destroyed with the job still queued
  EXPECT_TRUE(group.wait(0ms));
}

TEST(DeferredRunner, RunsJobsOnlyWhenTheTestSaysSo) {
  dispatch::DeferredRunner runner;
  std::vector<int> order;
  runner.run("create-session", dispatch::Priority::userInitiated, [&] {
    order.push_back(1);
    // Queued while create-session runs, so it lands behind drop-session. runAll() also picks up
    // jobs added on the way, which gives the count of 3 and the order 1, 2, 3.
    runner.run("follow-up", dispatch::Priority::utility, [&] { order.push_back(3); });
  });
  runner.run("drop-session", dispatch::Priority::background, [&] { order.push_back(2); });
  ASSERT_EQ(runner.pending().size(), 2u);
  EXPECT_EQ(runner.pending()[0].name, "create-session");
  EXPECT_EQ(runner.pending()[0].priority, dispatch::Priority::userInitiated);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(runner.runAll(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(runner.runNext());
}
