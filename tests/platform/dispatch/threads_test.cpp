// Real threads: the actor executor, serial queues, the background runner and the stream under
// concurrent producers. Run under ThreadSanitizer; kept short.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dispatch/actor_executor.h"
#include "dispatch/background_runner.h"
#include "dispatch/group.h"
#include "dispatch/serial_queue.h"
#include "dispatch/snapshot_stream.h"

using namespace std::chrono_literals;

namespace {

// Blocks the thread that calls wait() until open() is called.
class Gate {
 public:
  void open() { promise_.set_value(); }
  void wait() { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

}  // namespace

TEST(ActorExecutor, RunsPostsInOrderAndTimersByDeadline) {
  dispatch::ActorExecutor ex("actor-test");
  std::vector<int> order;  // touched only on the actor
  std::promise<void> done;
  // Hold the actor while everything is queued, so a slow test thread cannot reorder anything.
  Gate release;
  ex.post([&] { release.wait(); });
  ex.schedule(60ms, [&] {
    order.push_back(3);
    done.set_value();
  });
  ex.schedule(20ms, [&] { order.push_back(2); });
  ex.post([&] { order.push_back(0); });
  ex.post([&] { order.push_back(1); });
  const auto cancelled = ex.schedule(40ms, [&] { order.push_back(99); });
  EXPECT_TRUE(ex.cancel(cancelled));
  release.open();
  done.get_future().wait();
  ex.stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ActorExecutor, CancellationWakesALongSleepFromAnotherThread) {
  dispatch::ActorExecutor ex;
  dispatch::TaskToken token;
  std::promise<bool> result;
  ex.post([&] { dispatch::sleep(ex, token, 1h, [&](bool cancelled) { result.set_value(cancelled); }); });
  std::this_thread::sleep_for(5ms);
  token.cancel();
  auto f = result.get_future();
  // Generous bound: the sleep is an hour, anything that returns at all was cut short.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ActorExecutor, TimerAlreadyDueButNotYetRunSeesTheCancellation) {
  dispatch::ActorExecutor ex;
  dispatch::TaskToken token;
  Gate started, release;
  std::promise<bool> result;
  ex.post([&] {
    // The zero-delay timer becomes due and queues behind the blocker before it can run.
    dispatch::sleep(ex, token, 0ms, [&](bool cancelled) { result.set_value(cancelled); });
    ex.post([&] {
      started.open();
      release.wait();
    });
  });
  started.wait();
  token.cancel();
  release.open();
  EXPECT_TRUE(result.get_future().get());
}

TEST(ActorExecutor, StopDropsPendingWorkAndRefusesNewWork) {
  auto ex = std::make_unique<dispatch::ActorExecutor>();
  Gate started, release;
  std::atomic<int> ran{0};
  auto witness = std::make_shared<int>(0);
  ex->post([&] {
    started.open();
    release.wait();
  });
  started.wait();
  ex->post([&, witness] { ++ran; });
  ex->schedule(0ms, [&, witness] { ++ran; });
  std::thread releaser([&] {
    // Release the running job only once stop() has begun, so nothing queued can run before it.
    while (!ex->isStopped()) std::this_thread::sleep_for(1ms);
    release.open();
  });
  ex->stop();  // joins after the running job; queued work is destroyed, not run
  releaser.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(witness.use_count(), 1);
  ex->post([&] { ++ran; });
  EXPECT_EQ(ex->schedule(0ms, [&] { ++ran; }), 0u);
  EXPECT_TRUE(ex->isStopped());
  EXPECT_EQ(ran.load(), 0);
}

TEST(ActorExecutor, LastOwnerDestroyedOnItsOwnThreadDoesNotJoinItself) {
  auto holder = std::make_shared<std::unique_ptr<dispatch::ActorExecutor>>(std::make_unique<dispatch::ActorExecutor>());
  std::promise<void> destroyed;
  (*holder)->post([holder, &destroyed] {
    holder->reset();  // destroys the executor from one of its own jobs
    destroyed.set_value();
  });
  EXPECT_EQ(destroyed.get_future().wait_for(30s), std::future_status::ready);
}

TEST(SerialQueue, RecordsLabelAndPriorityAndRunsInSubmissionOrder) {
  std::vector<int> order;
  {
    dispatch::SerialQueue q("com.marlo.live.stem-playback", dispatch::Priority::userInteractive);
    EXPECT_EQ(q.label(), "com.marlo.live.stem-playback");
    EXPECT_EQ(q.priority(), dispatch::Priority::userInteractive);
    EXPECT_STREQ(dispatch::priorityName(q.priority()), "user-interactive");
    for (int i = 0; i < 100; ++i) q.async([&order, i] { order.push_back(i); });
    q.asyncAfter(1h, [&order] { order.push_back(-1); });  // never due: dropped at destruction
  }  // destruction runs what was submitted with async
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, SyncReturnsValuesRethrowsAndRunsInlineOnItself) {
  dispatch::SerialQueue q("sync-test");
  dispatch::SerialQueue other("other");
  EXPECT_EQ(q.sync([] { return 42; }), 42);
  EXPECT_THROW(q.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(dispatch::SerialQueue::current(), nullptr);

  // A sync onto the queue from its own job would wait forever; it runs inline instead.
  const int nested = q.sync([&] {
    EXPECT_EQ(dispatch::SerialQueue::current(), &q);
    EXPECT_TRUE(q.isCurrent());
    const int fromOther = other.sync([&] {
      EXPECT_EQ(dispatch::SerialQueue::current(), &other);
      EXPECT_FALSE(q.isCurrent());
      return 1;
    });
    return fromOther + q.sync([] { return 2; });
  });
  EXPECT_EQ(nested, 3);
}

TEST(SerialQueue, DestroyedByItsOwnJob) {
  auto q = std::make_shared<std::unique_ptr<dispatch::SerialQueue>>(std::make_unique<dispatch::SerialQueue>("self"));
  std::promise<void> done;
  (*q)->async([q, &done] {
    q->reset();
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
}

TEST(BackgroundRunner, TracksThreadsAndWaitsWithABound) {
  dispatch::BackgroundRunner runner;
  Gate release;
  std::atomic<int> finished{0};
  Gate quickDone;
  runner.run("quick", dispatch::Priority::userInitiated, [&] {
    ++finished;
    quickDone.open();
  });
  runner.run("slow", dispatch::Priority::background, [&] {
    release.wait();
    ++finished;
  });
  quickDone.wait();
  for (int spins = 0; runner.running() > 1 && spins < 30000; ++spins) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runner.running(), 1u);
  EXPECT_FALSE(runner.waitIdle(20ms));  // the slow job is held
  release.open();
  EXPECT_TRUE(runner.waitIdle(30s));
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(runner.running(), 0u);
}

TEST(Group, WaitsForWorkOnSeveralQueues) {
  dispatch::SerialQueue a("a"), b("b");
  dispatch::Group group;
  std::atomic<int> sum{0};
  for (int i = 1; i <= 10; ++i) dispatch::async(i % 2 ? static_cast<dispatch::Executor&>(a) : b, group, [&, i] { sum += i; });
  group.wait();
  EXPECT_EQ(sum.load(), 55);
}

// Four producers against one consumer that drains on wake-ups, as the UI drains snapshots.
TEST(Stress, StreamWithFourProducersKeepsEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  dispatch::SnapshotStream<std::pair<int, int>> stream;
  dispatch::ActorExecutor consumer("consumer");
  std::atomic<int> wakes{0};
  stream.setWakeCallback([&] { ++wakes; });

  std::vector<int> next(kProducers, 0);  // consumer-side only
  bool ordered = true;
  std::promise<void> finished;
  std::function<void()> drain = [&] {
    for (auto [producer, seq] : stream.drain()) {
      ordered = ordered && seq == next[producer];
      next[producer] = seq + 1;
    }
    if (stream.isDone()) {
      finished.set_value();
      return;
    }
    consumer.schedule(100us, drain);
  };
  consumer.post(drain);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) stream.push({p, i});
    });
  }
  for (auto& t : producers) t.join();
  stream.finish();
  finished.get_future().wait();
  consumer.stop();
  EXPECT_TRUE(ordered);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
  EXPECT_EQ(wakes.load(), kProducers * kPerProducer + 1);
}

// Four producers post, schedule, sleep and cancel on one actor; every job runs exactly once,
// every sleep's continuation exactly once, and actor state is only touched on the actor.
TEST(Stress, ActorWithFourProducersPostingSleepingAndCancelling) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 300;
  dispatch::ActorExecutor actor("stress-actor");
  long actorCounter = 0;  // actor-owned
  std::atomic<int> continuations{0}, cancelledSleeps{0}, posts{0}, failedCancels{0};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kRounds; ++i) {
        actor.post([&] {
          ++actorCounter;
          ++posts;
        });
        // Every third sleep is an hour long and cancelled: only the cancellation can end it.
        const bool cancelIt = i % 3 == 0;
        const dispatch::Duration delay = cancelIt ? dispatch::Duration(1h) : std::chrono::microseconds((i * 7 + p) % 50);
        dispatch::TaskToken token;
        dispatch::sleep(actor, token, delay, [&](bool cancelled) {
          ++actorCounter;
          if (cancelled) ++cancelledSleeps;
          ++continuations;
        });
        if (cancelIt) token.cancel();
        if (i % 5 == 0 && !actor.cancel(actor.schedule(1h, [&] { ++actorCounter; }))) ++failedCancels;
      }
    });
  }
  for (auto& t : producers) t.join();
  std::promise<long> total;
  // Sleeps are at most 50 us: wait until all continuations have run, then read on the actor.
  for (int spins = 0; continuations.load() < kProducers * kRounds && spins < 30000; ++spins) std::this_thread::sleep_for(1ms);
  actor.post([&] { total.set_value(actorCounter); });
  const long counted = total.get_future().get();
  actor.stop();
  EXPECT_EQ(posts.load(), kProducers * kRounds);
  EXPECT_EQ(continuations.load(), kProducers * kRounds);
  EXPECT_EQ(cancelledSleeps.load(), kProducers * (kRounds / 3));
  EXPECT_EQ(counted, 2L * kProducers * kRounds);
  EXPECT_EQ(failedCancels.load(), 0);
}
