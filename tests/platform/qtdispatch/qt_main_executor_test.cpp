// The main-thread executor on a real Qt event loop: ordering, cancellation, destruction, and
// fairness towards Qt's own events. Ordering runs on a ManualClock, so equal deadlines are real
// ties; the clock jumps once everything is arranged and the loop then runs it all.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qt_test_loop.h"
#include "qtdispatch/qt_main_executor.h"

using namespace std::chrono_literals;
using dispatch::QtMainExecutor;

namespace {

struct Harness {
  dispatch::ManualClock clock;
  QtMainExecutor ex{clock};
  std::vector<std::string> log;
  dispatch::Job note(std::string what) {
    return [this, what] { log.push_back(what); };
  }
};

struct OrderCase {
  const char* name;
  std::function<void(Harness&)> arrange;
  std::vector<std::string> expected;
};

const std::vector<OrderCase> kOrderCases = {
    {"posts run in FIFO order",
     [](Harness& h) {
       for (const char* s : {"a", "b", "c"}) h.ex.post(h.note(s));
     },
     {"a", "b", "c"}},
    {"due timers follow earlier posts, by deadline, ties in schedule order",
     [](Harness& h) {
       h.ex.schedule(20ms, h.note("t20"));
       h.ex.schedule(10ms, h.note("t10-first"));
       h.ex.post(h.note("post"));
       h.ex.schedule(10ms, h.note("t10-second"));
       h.ex.schedule(-5ms, h.note("t0"));  // a negative delay counts as zero
     },
     {"post", "t0", "t10-first", "t10-second", "t20"}},
    {"posts and timers from other threads keep their order",
     [](Harness& h) {
       h.ex.post(h.note("main-1"));
       std::thread([&] {
         h.ex.schedule(5ms, h.note("worker-t5"));
         h.ex.post(h.note("worker-1"));
         h.ex.post(h.note("worker-2"));
       }).join();
       h.ex.post(h.note("main-2"));
     },
     {"main-1", "worker-1", "worker-2", "main-2", "worker-t5"}},
    {"cancel before firing removes the timer, also from another thread",
     [](Harness& h) {
       const auto here = h.ex.schedule(5ms, h.note("never-here"));
       const auto there = h.ex.schedule(5ms, h.note("never-there"));
       h.ex.schedule(6ms, h.note("t6"));
       h.log.push_back(h.ex.cancel(here) ? "cancelled" : "missed");
       bool cancelledThere = false;
       std::thread([&] { cancelledThere = h.ex.cancel(there); }).join();
       h.log.push_back(cancelledThere ? "cancelled" : "missed");
       h.log.push_back(h.ex.cancel(here) ? "cancelled-twice" : "already-gone");
     },
     {"cancelled", "cancelled", "already-gone", "t6"}},
    {"cancel after firing finds nothing",
     [](Harness& h) {
       const auto id = h.ex.schedule(5ms, h.note("t5"));
       h.ex.schedule(6ms, [&h, id] { h.log.push_back(h.ex.cancel(id) ? "cancelled" : "already-fired"); });
     },
     {"t5", "already-fired"}},
    {"a cancelled token cuts an hour's sleep short",
     [](Harness& h) {
       dispatch::TaskToken token;
       dispatch::sleep(h.ex, token, 1h, [&h](bool cancelled) { h.log.push_back(cancelled ? "cut" : "slept"); });
       h.ex.schedule(10ms, h.note("t10"));
       std::thread([token] { token.cancel(); }).join();
     },
     {"cut", "t10"}},
    {"a sleep already due but not yet run sees the cancellation",
     [](Harness& h) {
       dispatch::TaskToken token;
       h.ex.post([&h, token] {
         h.log.push_back("cancel");
         token.cancel();
       });
       dispatch::sleep(h.ex, token, 0ms, [&h](bool cancelled) { h.log.push_back(cancelled ? "cut" : "slept"); });
     },
     {"cancel", "cut"}},
    {"a job spinning a nested loop is not re-entered",
     [](Harness& h) {
       h.ex.post([&h] {
         h.log.push_back("outer-begin");
         h.ex.post(h.note("posted-inside"));
         QCoreApplication::processEvents();
         h.log.push_back("outer-end");
       });
     },
     {"outer-begin", "outer-end", "posted-inside"}},
};

}  // namespace

TEST(QtMainExecutor, OrderingTable) {
  qttest::Loop loop;
  for (const auto& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(h);
    h.clock.advance(1s);  // every timer of the table is due, the hour's sleep is not
    EXPECT_TRUE(loop.runUntil([&] { return h.log.size() >= c.expected.size(); }));
    loop.runFor(20ms);  // room for anything that should not have run
    EXPECT_EQ(h.log, c.expected);
  }
}

// Destruction cuts tokens off and destroys queued work unrun; the Qt side stays quiet after.
TEST(QtMainExecutor, NothingRunsAfterDestruction) {
  qttest::Loop loop;
  auto witness = std::make_shared<int>(0);
  int ran = 0;
  dispatch::TaskToken token;
  {
    QtMainExecutor ex;
    ex.post([w = witness, &ran] { ++ran; });
    ex.schedule(0ms, [w = witness, &ran] { ++ran; });
    ex.schedule(5ms, [w = witness, &ran] { ++ran; });
    dispatch::sleep(ex, token, 1ms, [w = witness, &ran](bool) { ++ran; });
    EXPECT_EQ(ex.pendingPosts(), 1u);
    EXPECT_EQ(ex.pendingTimers(), 3u);
    EXPECT_TRUE(ex.isCurrent());
  }
  // The posts and timers died with the executor; the sleep's continuation is the token's until
  // the token lets go of it.
  EXPECT_EQ(witness.use_count(), 2);
  token.cancel();  // reaches no executor
  EXPECT_EQ(witness.use_count(), 1);
  loop.runFor(30ms);
  EXPECT_EQ(ran, 0);
}

// A drain runs what was queued when it began, then lets Qt go first: a job that keeps reposting
// itself shares the loop with Qt's timers and posted calls instead of starving them.
TEST(QtMainExecutor, ReposterDoesNotStarveQt) {
  qttest::Loop loop;
  QtMainExecutor ex;
  std::vector<std::string> log;
  ex.post([&] {
    log.push_back("job");
    ex.post([&] { log.push_back("posted-by-job"); });
  });
  // Queued behind the executor's wake-up, ahead of anything the job posts.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { log.push_back("qt-call"); }, Qt::QueuedConnection);
  ASSERT_TRUE(loop.runUntil([&] { return log.size() == 3; }));
  EXPECT_EQ(log, (std::vector<std::string>{"job", "qt-call", "posted-by-job"}));

  // Were the drain to run newly posted jobs too, it would never return; the cap turns that
  // hang into a failure.
  constexpr long kCap = 5'000'000;
  long reposts = 0;
  bool stop = false;
  std::function<void()> again = [&] {
    if (++reposts < kCap && !stop) ex.post(again);
  };
  ex.post(again);
  bool qtTimerFired = false;
  QTimer::singleShot(20ms, Qt::PreciseTimer, [&] { qtTimerFired = true; });
  EXPECT_TRUE(loop.runUntil([&] { return qtTimerFired; }, 3s));
  EXPECT_LT(reposts, kCap);
  EXPECT_GT(reposts, 1);
  stop = true;
}
