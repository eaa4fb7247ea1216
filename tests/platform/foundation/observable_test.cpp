// The observable kit: announce-before-write, one coalesced refresh per turn, bindings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dispatch/manual_executor.h"
#include "foundation/binding.h"
#include "foundation/observable.h"

using foundation::Binding;
using foundation::CoalescedRefresh;
using foundation::Observable;
using foundation::ObservationToken;
using testing::ElementsAre;

namespace {

// A published value with the kit's usual shape.
struct Owner {
  explicit Owner(dispatch::Executor& e) : observable(e) {}
  // publish receives the field by reference and does the assignment itself, which lets it notify
  // observers while the old value is still in place.
  void setValue(int v) { observable.publish(value, v); }
  Observable observable;
  int value = 0;
};

}  // namespace

TEST(Observable, WillChangeSeesTheOldValueAndOneRefreshSeesTheLastOne) {
  dispatch::ManualExecutor main;
  Owner owner(main);
  std::vector<std::string> log;
  // The token has to be kept in a variable, because observation ends when it is destroyed.
  auto w = owner.observable.observeWillChange([&] { log.push_back("will " + std::to_string(owner.value)); });
  auto r = owner.observable.observeRefresh([&] { log.push_back("refresh " + std::to_string(owner.value)); });

  owner.setValue(1);
  owner.setValue(2);
  owner.setValue(2);  // equal values are announced too
  // Three announcements have run inside setValue, but no refresh yet: that waits for the
  // executor's turn.
  EXPECT_THAT(log, ElementsAre("will 0", "will 1", "will 2"));
  main.runPending();
  EXPECT_THAT(log, ElementsAre("will 0", "will 1", "will 2", "refresh 2"));
  EXPECT_EQ(owner.observable.announcementCount(), 3u);

  main.runPending();  // nothing new: no second refresh
  EXPECT_EQ(log.size(), 4u);
  owner.setValue(3);
  main.runPending();
  EXPECT_EQ(log.back(), "refresh 3");
}

TEST(Observable, ObserversChangingTheListDuringARound) {
  dispatch::ManualExecutor main;
  Owner owner(main);
  std::vector<std::string> log;
  // Declared ahead of the callbacks, which capture them by reference and use them while a round is
  // running.
  ObservationToken second, late;
  auto first = owner.observable.observeWillChange([&] {
    log.push_back("first");
    second.cancel();  // removed before its turn: not called in this round
    // The check keeps the second round from registering another late observer, as the first one is
    // still active by then.
    if (!late.isActive()) late = owner.observable.observeWillChange([&] { log.push_back("late"); });
  });
  second = owner.observable.observeWillChange([&] { log.push_back("second"); });
  ObservationToken self;
  self = owner.observable.observeWillChange([&] {
    log.push_back("self");
    self.cancel();  // removing itself while running is allowed
  });

  owner.setValue(1);
  EXPECT_THAT(log, ElementsAre("first", "self"));  // "late" waits for the next round
  log.clear();
  // By now second and self are both cancelled, so first and the newly added late remain.
  owner.setValue(2);
  EXPECT_THAT(log, ElementsAre("first", "late"));
}

TEST(Observable, TokensEndObservationAndMayOutliveTheObservable) {
  dispatch::ManualExecutor main;
  int refreshes = 0;
  ObservationToken token;
  {
    Owner owner(main);
    token = owner.observable.observeRefresh([&] { ++refreshes; });
    // Queues a refresh on the executor, which is still waiting when the owner is destroyed at the
    // end of this block.
    owner.setValue(1);
  }
  main.runPending();  // the owner is gone: its pending refresh does nothing
  EXPECT_EQ(refreshes, 0);
  token.cancel();  // harmless
  EXPECT_FALSE(token.isActive());

  Owner owner(main);
  {
    // The token dies with this block, so the change below finds no observer.
    auto scoped = owner.observable.observeRefresh([&] { ++refreshes; });
  }
  owner.setValue(1);
  main.runPending();
  EXPECT_EQ(refreshes, 0);
}

TEST(Observable, ForwardedChangesReachTheOuterObservers) {
  dispatch::ManualExecutor main;
  Owner inner(main), outer(main);
  int outerWill = 0, outerRefresh = 0;
  auto forwarding = outer.observable.forwardChanges(inner.observable);
  auto w = outer.observable.observeWillChange([&] { ++outerWill; });
  auto r = outer.observable.observeRefresh([&] { ++outerRefresh; });
  inner.setValue(5);
  inner.setValue(6);
  main.runPending();
  // Each inner change is announced to the outer observers at once, while their refreshes are
  // merged into one for the turn.
  EXPECT_EQ(outerWill, 2);
  EXPECT_EQ(outerRefresh, 1);
  forwarding.cancel();
  inner.setValue(7);
  main.runPending();
  EXPECT_EQ(outerWill, 2);
}

TEST(CoalescedRefresh, RequestsFromManyThreadsGiveFewRunsAndANewOneAfterEachRun) {
  dispatch::ManualExecutor main;
  int runs = 0;
  // The action needs the object it belongs to, which does not exist until its constructor returns,
  // so it goes through a pointer set afterwards.
  CoalescedRefresh* self = nullptr;
  // Limits the action to one further request; without it, runPending would keep finding new work.
  bool requestAgain = true;
  CoalescedRefresh refresh(main, [&] {
    ++runs;
    if (requestAgain) {
      requestAgain = false;
      self->request();  // made by the action itself: gets its own turn
    }
  });
  self = &refresh;

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) refresh.request();
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(refresh.isPending());
  // All 4000 requests share one post, because none has run yet and later requests join the pending
  // one.
  EXPECT_EQ(main.pendingPosts(), 1u);
  main.runPending();
  // One run for the threads' requests and one for the request made inside the action. Both happen
  // in a single runPending, which also takes work posted while it runs.
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(refresh.isPending());
}

TEST(Binding, ReadsTheOwnerEachTimeAndWritesAnnounceFirst) {
  dispatch::ManualExecutor main;
  Owner owner(main);
  std::vector<int> seenAtAnnouncement;
  auto w = owner.observable.observeWillChange([&] { seenAtAnnouncement.push_back(owner.value); });

  const auto b = Binding<int>::field(owner.observable, owner.value);
  // A direct write skips the announcement, so the 4 recorded below comes from b.set(9) announcing
  // before it overwrites.
  owner.value = 4;
  EXPECT_EQ(b.get(), 4);
  b.set(9);
  EXPECT_EQ(owner.value, 9);
  EXPECT_THAT(seenAtAnnouncement, ElementsAre(4));

  struct Pair {
    int a = 0;
    int b = 0;
  };
  Pair whole{1, 2};
  Binding<Pair> pair([&] { return whole; }, [&](Pair p) { whole = p; });
  // The projected setter reads the whole pair, changes b in that copy and writes the pair back,
  // which is why a keeps its 1.
  const auto second = pair.project<int>([](const Pair& p) { return p.b; }, [](Pair& p, int v) { p.b = v; });
  second.set(7);
  EXPECT_EQ(whole.a, 1);
  EXPECT_EQ(whole.b, 7);
  EXPECT_EQ(second.get(), 7);

  const auto fixed = Binding<int>::constant(3);
  // A constant binding accepts the call and ignores the value.
  fixed.set(8);
  EXPECT_EQ(fixed.get(), 3);
}
