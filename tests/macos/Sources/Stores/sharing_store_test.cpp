// The consent store with a policy loader completed by hand: every cell of the result table with
// its start and stop calls, single-flight resolution, the user's choice, observers, and a store
// that goes while its request is pending.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "Stores/LiveAnalyticsSharingStore.h"
#include "dispatch/manual_executor.h"

using namespace marlo;
using Choice = LiveAnalyticsSharingChoice;
using Policy = LiveAnalyticsPolicy;

namespace {

class HandLoader final : public LiveAnalyticsPolicyLoading {
 public:
  void loadPolicy(Completion done) override { pending.push_back(std::move(done)); }
  void complete(std::optional<Policy> policy) {
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(policy, policy ? "" : "refused: test");
  }
  std::vector<Completion> pending;
};

class SharingStoreTest : public testing::Test {
 protected:
  dispatch::ManualExecutor main;
  std::shared_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
  std::shared_ptr<HandLoader> loader = std::make_shared<HandLoader>();
  int starts = 0, stops = 0, discards = 0;
  bool startSucceeds = true;  // false: the analytics setup is refused

  template <class F>
  void onMain(F f) {
    main.post(std::move(f));
    main.runPending();
  }
  std::unique_ptr<LiveAnalyticsSharingStore> make() {
    std::unique_ptr<LiveAnalyticsSharingStore> store;
    onMain([&] {
      store = std::make_unique<LiveAnalyticsSharingStore>(
          main, *defaults, loader,
          [this] {
            ++starts;
            return startSucceeds;
          },
          [this] { ++stops; }, [this] { ++discards; });
    });
    return store;
  }
  std::optional<Policy> resolve(LiveAnalyticsSharingStore& store, std::optional<Policy> answer) {
    std::optional<std::optional<Policy>> got;
    onMain([&] { store.resolvePolicy([&](std::optional<Policy> p) { got = p; }); });
    onMain([&] { loader->complete(answer); });
    EXPECT_TRUE(got);
    return got.value_or(std::nullopt);
  }
};

}  // namespace

TEST_F(SharingStoreTest, ResultTable) {
  struct Case {
    const char* stored;  // nullptr: nothing stored
    std::optional<std::optional<Policy>> answer;  // nothing: not asked; nothing inside: the request failed
    bool collecting;
    int starts, stops;
    int discards = 0;  // what an earlier run left on disk is deleted
  };
  const Case cases[] = {
      {"allowed", std::nullopt, true, 1, 0},
      {"allowed", Policy::automatic, true, 1, 0},
      {"allowed", Policy::consentRequired, true, 1, 0},
      {"allowed", std::optional<Policy>{}, true, 1, 0},
      {"declined", std::nullopt, false, 0, 0, 1},
      {"declined", Policy::automatic, false, 0, 0, 1},
      {"declined", Policy::consentRequired, false, 0, 0, 1},
      {"declined", std::optional<Policy>{}, false, 0, 0, 1},
      {nullptr, std::nullopt, false, 0, 0},
      {"undecided", Policy::automatic, true, 1, 0},
      {"undecided", Policy::consentRequired, false, 0, 0},
      {"undecided", std::optional<Policy>{}, false, 0, 0},
      {"Allowed", Policy::consentRequired, false, 0, 0},  // unknown text: undecided
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.stored ? c.stored : "nothing") + " / " +
                             (!c.answer ? "not asked" : *c.answer ? std::string(rawValue(**c.answer)) : "failed");
    defaults = foundation::UserDefaults::inMemory();
    if (c.stored) defaults->set(LiveAnalyticsSharingStore::kChoiceKey, std::string(c.stored));
    starts = stops = discards = 0;
    auto store = make();
    if (c.answer) {
      EXPECT_EQ(resolve(*store, *c.answer), *c.answer) << name;
    }
    EXPECT_EQ(store->isCollectionEnabled(), c.collecting) << name;
    EXPECT_EQ(starts, c.starts) << name;
    EXPECT_EQ(stops, c.stops) << name;
    EXPECT_EQ(discards, c.discards) << name;
    EXPECT_EQ(store->resolvedPolicy(), c.answer.value_or(std::nullopt)) << name;
  }
}

TEST_F(SharingStoreTest, AutomaticThenAFailedRequestTurnsCollectionOffAgain) {
  auto store = make();
  EXPECT_EQ(store->choice(), Choice::undecided);
  resolve(*store, Policy::automatic);
  EXPECT_TRUE(store->isCollectionEnabled());
  resolve(*store, std::nullopt);
  EXPECT_FALSE(store->isCollectionEnabled());
  EXPECT_FALSE(store->resolvedPolicy());
  resolve(*store, Policy::automatic);
  resolve(*store, Policy::automatic);
  resolve(*store, Policy::consentRequired);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(stops, 2);
}

// A refused analytics setup leaves nothing collecting: the store says so (the settings checkbox
// shows it off) and every later reason to collect tries the setup again.
TEST_F(SharingStoreTest, RefusedSetupShowsCollectionOffAndIsTriedAgain) {
  defaults->set(LiveAnalyticsSharingStore::kChoiceKey, std::string("allowed"));
  startSucceeds = false;
  auto store = make();
  EXPECT_FALSE(store->isCollectionEnabled());
  EXPECT_EQ(starts, 1);
  resolve(*store, Policy::automatic);  // a decided user: the policy switches nothing
  EXPECT_EQ(starts, 1);

  // The user ticks the checkbox again: a new try; refused, the views are told to redraw it off.
  int changes = 0;
  const auto token = store->observable().observeWillChange([&] { ++changes; });
  onMain([&] { store->setSharingEnabled(true); });
  EXPECT_EQ(starts, 2);
  EXPECT_FALSE(store->isCollectionEnabled());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(stops, 0);  // nothing ran, nothing to stop

  startSucceeds = true;
  onMain([&] { store->setSharingEnabled(true); });
  EXPECT_EQ(starts, 3);
  EXPECT_TRUE(store->isCollectionEnabled());
  onMain([&] { store->setSharingEnabled(false); });
  EXPECT_EQ(stops, 1);

  // The next launch tries again too.
  defaults->set(LiveAnalyticsSharingStore::kChoiceKey, std::string("allowed"));
  starts = 0;
  EXPECT_TRUE(make()->isCollectionEnabled());
  EXPECT_EQ(starts, 1);
}

TEST_F(SharingStoreTest, UndecidedAutomaticPolicyRetriesARefusedSetup) {
  startSucceeds = false;
  auto store = make();
  resolve(*store, Policy::automatic);
  EXPECT_FALSE(store->isCollectionEnabled());
  resolve(*store, std::nullopt);  // off already: no stop
  EXPECT_EQ(stops, 0);
  startSucceeds = true;
  resolve(*store, Policy::automatic);
  EXPECT_TRUE(store->isCollectionEnabled());
  EXPECT_EQ(starts, 2);
}

TEST_F(SharingStoreTest, ConcurrentResolutionsShareOneRequest) {
  auto store = make();
  std::vector<std::string> answered;
  onMain([&] {
    store->resolvePolicy([&](std::optional<Policy> p) { answered.push_back("launch " + std::string(rawValue(*p))); });
    store->resolvePolicy([&](std::optional<Policy> p) { answered.push_back("setup " + std::string(rawValue(*p))); });
  });
  EXPECT_EQ(loader->pending.size(), 1u);
  EXPECT_TRUE(store->isResolvingPolicy());
  onMain([&] { loader->complete(Policy::consentRequired); });
  EXPECT_THAT(answered, testing::ElementsAre("launch consent_required", "setup consent_required"));
  EXPECT_FALSE(store->isResolvingPolicy());
  onMain([&] { store->resolvePolicy([](std::optional<Policy>) {}); });
  EXPECT_EQ(loader->pending.size(), 1u);  // a new request once the first is over
}

TEST_F(SharingStoreTest, CompletionFromAnotherThreadIsMovedToTheMainThread) {
  auto store = make();
  std::optional<Policy> got;
  onMain([&] { store->resolvePolicy([&](std::optional<Policy> p) { got = p; }); });
  std::thread([&] { loader->complete(Policy::automatic); }).join();
  EXPECT_FALSE(got);  // nothing ran on the worker
  main.runPending();
  EXPECT_EQ(got, Policy::automatic);
  EXPECT_TRUE(store->isCollectionEnabled());
}

TEST_F(SharingStoreTest, UsersChoiceIsAlwaysRewrittenAndSwitchesOnlyOnChange) {
  auto store = make();
  int changes = 0;
  const auto token = store->observable().observeWillChange([&] { ++changes; });
  resolve(*store, Policy::automatic);
  EXPECT_EQ(starts, 1);
  defaults->remove(LiveAnalyticsSharingStore::kChoiceKey);
  onMain([&] { store->setSharingEnabled(true); });
  EXPECT_EQ(defaults->string(LiveAnalyticsSharingStore::kChoiceKey), "allowed");
  EXPECT_EQ(starts, 1);  // already collecting
  onMain([&] { store->setSharingEnabled(true); });
  EXPECT_EQ(defaults->string(LiveAnalyticsSharingStore::kChoiceKey), "allowed");
  onMain([&] { store->setSharingEnabled(false); });
  EXPECT_EQ(defaults->string(LiveAnalyticsSharingStore::kChoiceKey), "declined");
  EXPECT_EQ(store->choice(), Choice::declined);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(discards, 0);  // the stop deleted what was stored
  onMain([&] { store->setSharingEnabled(false); });
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(discards, 1);  // already off: deleted at once all the same
  resolve(*store, Policy::automatic);  // a decided user is not switched by the policy
  EXPECT_FALSE(store->isCollectionEnabled());
  EXPECT_EQ(starts, 1);
  // Collection on (policy), choice allowed, choice declined, collection off.
  EXPECT_EQ(changes, 4);
}

TEST_F(SharingStoreTest, DecliningWhileNothingCollectsDeletesWhatWasStored) {
  auto store = make();
  resolve(*store, Policy::consentRequired);
  onMain([&] { store->setSharingEnabled(false); });
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(discards, 1);
  onMain([&] { store->setSharingEnabled(true); });
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(discards, 1);
}

TEST_F(SharingStoreTest, ObserverGetsReceivedPoliciesOnly) {
  auto store = make();
  std::vector<Policy> seen;
  onMain([&] { store->observePolicy([&](Policy p) { seen.push_back(p); }); });
  EXPECT_TRUE(seen.empty());
  resolve(*store, Policy::consentRequired);
  resolve(*store, std::nullopt);  // a failure does not call it
  EXPECT_THAT(seen, testing::ElementsAre(Policy::consentRequired));
  resolve(*store, Policy::automatic);
  std::vector<Policy> late;
  onMain([&] { store->observePolicy([&](Policy p) { late.push_back(p); }); });
  EXPECT_THAT(late, testing::ElementsAre(Policy::automatic));  // replayed at once
  EXPECT_THAT(seen, testing::ElementsAre(Policy::consentRequired, Policy::automatic));
}

TEST_F(SharingStoreTest, WaitersAreAnsweredLaterEvenWhenTheLoaderAnswersAtOnce) {
  auto store = make();
  bool answered = false;
  onMain([&] {
    store->resolvePolicy([&](std::optional<Policy>) { answered = true; });
    loader->complete(Policy::automatic);
    EXPECT_FALSE(answered);  // not inside the call
  });
  EXPECT_TRUE(answered);
}

TEST_F(SharingStoreTest, FactoryMakesAStoreForTheLiveControlStore) {
  std::unique_ptr<LiveAnalyticsSharingStoring> made;
  onMain([&] { made = LiveAnalyticsSharingStore::factory(main)(*defaults, loader); });
  ASSERT_TRUE(made);
  EXPECT_EQ(made->choice(), Choice::undecided);
  EXPECT_FALSE(made->isCollectionEnabled());
  LiveSetupAnalyticsControlling* setup = dynamic_cast<LiveAnalyticsSharingStore*>(made.get());
  EXPECT_NE(setup, nullptr);
}

TEST_F(SharingStoreTest, StoreDestroyedWhileItsRequestIsPending) {
  auto store = make();
  std::optional<std::optional<Policy>> got;
  onMain([&] { store->resolvePolicy([&](std::optional<Policy> p) { got = p; }); });
  store.reset();
  onMain([&] { loader->complete(Policy::automatic); });
  EXPECT_EQ(got, std::optional<Policy>(Policy::automatic));  // the waiter still hears it
  EXPECT_EQ(starts, 0);                                       // nothing applied
  EXPECT_EQ(stops, 0);
}
