// The analytics consent store as the Live control store and the first-run setup see it: the
// user's choice, whether analytics collects now, and the single-flight policy resolution.
//
// The consent store implements it; the Live control store makes it (through a
// LiveAnalyticsSharingStoreFactory, with its user defaults and the policy loader), owns it,
// forwards its change announcements and hands it to the setup coordinator. Until the consent
// store is plugged in, NullLiveAnalyticsSharingStore stands in: undecided, never collecting.
//
// Main thread only; every completion runs on the main executor, later (never inside the call).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "Analytics/LiveAnalyticsEvent.h"
#include "Analytics/LiveAnalyticsPolicyLoading.h"
#include "Models/EnumTable.h"
#include "dispatch/executor.h"
#include "foundation/observable.h"

namespace foundation {
class UserDefaults;
}

namespace marlo {

enum class LiveAnalyticsSharingChoice { undecided, allowed, declined };

template <>
struct EnumTraits<LiveAnalyticsSharingChoice> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveAnalyticsSharingChoice::undecided, "undecided"},
      EnumCase{LiveAnalyticsSharingChoice::allowed, "allowed"},
      EnumCase{LiveAnalyticsSharingChoice::declined, "declined"},
  };
};
static_assert(enumTableIsInOrder<LiveAnalyticsSharingChoice>());

class LiveAnalyticsSharingStoring {
 public:
  using PolicyCompletion = std::function<void(std::optional<LiveAnalyticsPolicy>)>;

  virtual ~LiveAnalyticsSharingStoring() = default;

  // Announces every change of isCollectionEnabled() (and of the choice) before it is written.
  virtual foundation::Observable& observable() = 0;
  virtual bool isCollectionEnabled() const = 0;
  virtual LiveAnalyticsSharingChoice choice() const = 0;

  // Asks for the policy, sharing a request already in flight; `done` gets it, or none when it
  // could not be obtained. Applying it (switching collection) is the consent store's work.
  virtual void resolvePolicy(PolicyCompletion done) = 0;
  // Records the user's explicit choice and switches collection to match.
  virtual void setSharingEnabled(bool enabled) = 0;
  // Installs the one observer of resolved policies; told at once of a policy already known.
  virtual void observePolicy(std::function<void(LiveAnalyticsPolicy)> observer) = 0;
};

using LiveAnalyticsSharingStoreFactory = std::function<std::unique_ptr<LiveAnalyticsSharingStoring>(
    foundation::UserDefaults& userDefaults, std::shared_ptr<LiveAnalyticsPolicyLoading> policyLoader)>;

class NullLiveAnalyticsSharingStore final : public LiveAnalyticsSharingStoring {
 public:
  explicit NullLiveAnalyticsSharingStore(dispatch::Executor& main) : main_(main), observable_(main) {}

  foundation::Observable& observable() override { return observable_; }
  bool isCollectionEnabled() const override { return false; }
  LiveAnalyticsSharingChoice choice() const override { return LiveAnalyticsSharingChoice::undecided; }
  void resolvePolicy(PolicyCompletion done) override {
    main_.post([done = std::move(done)] {
      if (done) done(std::nullopt);
    });
  }
  void setSharingEnabled(bool) override {}
  void observePolicy(std::function<void(LiveAnalyticsPolicy)>) override {}

 private:
  dispatch::Executor& main_;
  foundation::Observable observable_;
};

}  // namespace marlo
