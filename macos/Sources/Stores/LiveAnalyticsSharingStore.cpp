#include "Stores/LiveAnalyticsSharingStore.h"

#include <cassert>

#include "Analytics/LiveAnalytics.h"
#include "foundation/bundle.h"

namespace marlo {

LiveAnalyticsSharingChoice LiveAnalyticsSharingStore::storedChoice(const foundation::UserDefaults& userDefaults) {
  const auto text = userDefaults.string(kChoiceKey);
  const auto choice = text ? fromRawValue<LiveAnalyticsSharingChoice>(*text) : std::nullopt;
  return choice.value_or(LiveAnalyticsSharingChoice::undecided);
}

LiveAnalyticsSharingStoreFactory LiveAnalyticsSharingStore::factory(dispatch::Executor& mainExecutor) {
  return [main = &mainExecutor](foundation::UserDefaults& userDefaults,
                                std::shared_ptr<LiveAnalyticsPolicyLoading> policyLoader)
             -> std::unique_ptr<LiveAnalyticsSharingStoring> {
    return std::make_unique<LiveAnalyticsSharingStore>(*main, userDefaults, std::move(policyLoader));
  };
}

LiveAnalyticsSharingStore::LiveAnalyticsSharingStore(dispatch::Executor& mainExecutor,
                                                     foundation::UserDefaults& userDefaults,
                                                     std::shared_ptr<LiveAnalyticsPolicyLoading> policyLoader,
                                                     StartAction startAnalytics, Action stopAnalytics,
                                                     Action discardAnalytics)
    : main_(mainExecutor),
      userDefaults_(userDefaults),
      policyLoader_(std::move(policyLoader)),
      startAnalytics_(std::move(startAnalytics)),
      stopAnalytics_(std::move(stopAnalytics)),
      discardAnalytics_(std::move(discardAnalytics)),
      observable_(mainExecutor) {
  if (!startAnalytics_) {
    startAnalytics_ = [defaults = &userDefaults_] {
      LiveAnalytics::shared().start(foundation::Bundle::main(), *defaults);
      return LiveAnalytics::shared().isCollectionEnabled();
    };
  }
  if (!stopAnalytics_) stopAnalytics_ = [] { LiveAnalytics::shared().stop(); };
  if (!discardAnalytics_) discardAnalytics_ = [] { LiveAnalytics::shared().discardStoredEvents(); };
  choice_ = storedChoice(userDefaults_);
  // A refused start leaves collection off, and says so.
  if (choice_ == LiveAnalyticsSharingChoice::allowed) isCollectionEnabled_ = startAnalytics_();
  if (choice_ == LiveAnalyticsSharingChoice::declined) discardAnalytics_();
}

LiveAnalyticsSharingStore::~LiveAnalyticsSharingStore() = default;

void LiveAnalyticsSharingStore::willChange() { observable_.announceChange(); }

void LiveAnalyticsSharingStore::resolvePolicy(PolicyCompletion done) {
  assert(main_.isCurrent());
  if (inFlight_) {
    inFlight_->waiters.push_back(std::move(done));
    return;
  }
  auto resolution = std::make_shared<Resolution>();
  resolution->waiters.push_back(std::move(done));
  inFlight_ = resolution;
  if (!policyLoader_) {
    main_.post([weak = std::weak_ptr<char>(liveness_), this, resolution] {
      if (weak.lock()) finishResolution(resolution, std::nullopt);
    });
    return;
  }
  // Runs on the main thread, in a later turn: the loader's completion is always posted there.
  auto complete = [weak = std::weak_ptr<char>(liveness_), this, resolution](std::optional<LiveAnalyticsPolicy> policy) {
    if (weak.lock()) {
      finishResolution(resolution, policy);
      return;
    }
    // The store is gone: nothing to apply; whoever waited still hears the result.
    for (auto& waiter : resolution->waiters)
      if (waiter) waiter(policy);
  };
  policyLoader_->loadPolicy(
      [main = &main_, complete = std::move(complete)](std::optional<LiveAnalyticsPolicy> policy, std::string) mutable {
        main->post([complete = std::move(complete), policy]() mutable { complete(policy); });
      });
}

void LiveAnalyticsSharingStore::finishResolution(const std::shared_ptr<Resolution>& resolution,
                                                 std::optional<LiveAnalyticsPolicy> policy) {
  if (policy) {
    apply(*policy);
  } else {
    applyUnavailablePolicy();
  }
  if (inFlight_ == resolution) inFlight_.reset();
  // A waiter may destroy the store; the list is the resolution's own.
  const auto waiters = std::move(resolution->waiters);
  for (const auto& waiter : waiters)
    if (waiter) waiter(policy);
}

void LiveAnalyticsSharingStore::apply(LiveAnalyticsPolicy policy) {
  resolvedPolicy_ = policy;
  if (policyObserver_) policyObserver_(policy);
  if (choice_ != LiveAnalyticsSharingChoice::undecided) return;
  setRuntimeCollectionEnabled(policy == LiveAnalyticsPolicy::automatic);
}

void LiveAnalyticsSharingStore::applyUnavailablePolicy() {
  resolvedPolicy_.reset();
  if (choice_ == LiveAnalyticsSharingChoice::undecided) setRuntimeCollectionEnabled(false);
}

void LiveAnalyticsSharingStore::setRuntimeCollectionEnabled(bool enabled) {
  if (enabled == isCollectionEnabled_) return;
  if (!enabled) {
    willChange();
    isCollectionEnabled_ = false;
    stopAnalytics_();
    return;
  }
  // The flag follows what the start achieved: a refused setup leaves collection off, and the next
  // start (the next launch, the user turning sharing on, an automatic policy) tries again.
  if (!startAnalytics_()) return;
  willChange();
  isCollectionEnabled_ = true;
}

void LiveAnalyticsSharingStore::setSharingEnabled(bool enabled) {
  assert(main_.isCurrent());
  const auto choice = enabled ? LiveAnalyticsSharingChoice::allowed : LiveAnalyticsSharingChoice::declined;
  if (choice != choice_) willChange();
  choice_ = choice;
  userDefaults_.set(kChoiceKey, std::string(rawValue(choice)));
  const bool wasCollecting = isCollectionEnabled_;
  setRuntimeCollectionEnabled(enabled);
  // Sharing asked for but refused: nothing changed, yet a checkbox the user just ticked must be
  // redrawn from the state, which is off.
  if (enabled && !isCollectionEnabled_) willChange();
  // A stop deletes what was stored; with collection already off, something else must.
  if (!enabled && !wasCollecting) discardAnalytics_();
}

void LiveAnalyticsSharingStore::observePolicy(std::function<void(LiveAnalyticsPolicy)> observer) {
  policyObserver_ = std::move(observer);
  if (resolvedPolicy_ && policyObserver_) policyObserver_(*resolvedPolicy_);
}

}  // namespace marlo
