// Decides, at every moment, whether product analytics collects, from the user's persisted
// choice and the web service's analytics policy:
//
//   choice     policy              collection
//   allowed    any                 on
//   declined   any                 off
//   undecided  not yet answered    off
//   undecided  automatic           on
//   undecided  consent_required    off
//   undecided  request failed      off
//
// Collection is switched through two actions, by default LiveAnalytics::shared().start() with
// the main bundle and this store's user defaults, and LiveAnalytics::shared().stop(). The start
// action answers whether collection runs afterwards (by default the facade's
// isCollectionEnabled()): a start whose setup was refused leaves isCollectionEnabled() false, so
// what the settings show is what happens, and every later reason to collect (the next launch,
// the user turning sharing on, an automatic policy for an undecided user) tries again. Every stop
// and every successful start changes isCollectionEnabled(); the actions are called only when
// collection is asked to switch from what it is, and once by the constructor when the stored
// choice is allowed.
//
// A third action, by default LiveAnalytics::shared().discardStoredEvents(), deletes what an
// earlier run or an undecided time left on disk (spooled events, the anonymous id) when
// collection is already off and the user's choice is declined: at construction when the stored
// choice is declined, and whenever the user declines while nothing collects (a stop does that
// deletion itself otherwise).
//
// Policy resolution is single flight: a call while a request is in flight waits for it. The
// request's completion holds the store only through a liveness token; on the main thread it
// applies the policy (or marks it unavailable: no resolved policy, an undecided user's
// collection off), clears the in-flight record, then answers every waiter, in the order they
// asked. A store destroyed meanwhile applies nothing, and its waiters still get the result.
// The next call after that makes a new request.
//
// Observers: observePolicy() installs the one observer of received policies (a failed request
// does not call it); observable() announces every change of isCollectionEnabled() and of the
// choice, before it is written.
//
// It is the Live control store's LiveAnalyticsSharingStoring (made through factory()) and the
// first-run setup's LiveSetupAnalyticsControlling.
//
// Main thread only (the executor given at construction); the loader's completion may come on
// any thread and is always posted to it, so waiters are answered later, never inside
// resolvePolicy(). User-defaults writes are not checked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Analytics/LiveAnalyticsPolicyLoading.h"
#include "Setup/LiveSetupAnalyticsControlling.h"
#include "Stores/LiveAnalyticsSharingStoring.h"
#include "dispatch/executor.h"
#include "foundation/observable.h"
#include "foundation/user_defaults.h"

namespace marlo {

class LiveAnalyticsSharingStore final : public LiveAnalyticsSharingStoring, public LiveSetupAnalyticsControlling {
 public:
  static constexpr const char* kChoiceKey = "com.marlo.live.analytics-consent.v1";
  using Action = std::function<void()>;
  // Starts collection; true when it runs afterwards.
  using StartAction = std::function<bool()>;
  using PolicyCompletion = LiveAnalyticsSharingStoring::PolicyCompletion;

  // Stores with the default actions, for the Live control store.
  static LiveAnalyticsSharingStoreFactory factory(dispatch::Executor& mainExecutor);

  // Null actions: the defaults above. `userDefaults` and `mainExecutor` must outlive the store.
  LiveAnalyticsSharingStore(dispatch::Executor& mainExecutor, foundation::UserDefaults& userDefaults,
                            std::shared_ptr<LiveAnalyticsPolicyLoading> policyLoader, StartAction startAnalytics = {},
                            Action stopAnalytics = {}, Action discardAnalytics = {});
  ~LiveAnalyticsSharingStore() override;
  LiveAnalyticsSharingStore(const LiveAnalyticsSharingStore&) = delete;
  LiveAnalyticsSharingStore& operator=(const LiveAnalyticsSharingStore&) = delete;

  foundation::Observable& observable() override { return observable_; }
  bool isCollectionEnabled() const override { return isCollectionEnabled_; }
  LiveAnalyticsSharingChoice choice() const override { return choice_; }
  std::optional<LiveAnalyticsPolicy> resolvedPolicy() const { return resolvedPolicy_; }
  bool isResolvingPolicy() const { return inFlight_ != nullptr; }

  void resolvePolicy(PolicyCompletion done) override;
  void setSharingEnabled(bool enabled) override;
  void observePolicy(std::function<void(LiveAnalyticsPolicy)> observer) override;

  // The stored choice: "allowed", "declined", anything else (or nothing) undecided.
  static LiveAnalyticsSharingChoice storedChoice(const foundation::UserDefaults& userDefaults);

 private:
  struct Resolution {
    std::vector<PolicyCompletion> waiters;
  };
  void apply(LiveAnalyticsPolicy policy);
  void applyUnavailablePolicy();
  void setRuntimeCollectionEnabled(bool enabled);
  void finishResolution(const std::shared_ptr<Resolution>& resolution, std::optional<LiveAnalyticsPolicy> policy);
  void willChange();

  dispatch::Executor& main_;
  foundation::UserDefaults& userDefaults_;
  const std::shared_ptr<LiveAnalyticsPolicyLoading> policyLoader_;
  StartAction startAnalytics_;
  Action stopAnalytics_;
  Action discardAnalytics_;
  LiveAnalyticsSharingChoice choice_ = LiveAnalyticsSharingChoice::undecided;
  bool isCollectionEnabled_ = false;
  std::shared_ptr<Resolution> inFlight_;
  std::optional<LiveAnalyticsPolicy> resolvedPolicy_;
  std::function<void(LiveAnalyticsPolicy)> policyObserver_;
  foundation::Observable observable_;
  // Completions hold it weakly: expired once the store is gone.
  const std::shared_ptr<char> liveness_ = std::make_shared<char>();
};

}  // namespace marlo
