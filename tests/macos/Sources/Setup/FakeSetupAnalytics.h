// The consent store as first-run setup sees it: a choice, resolutions that wait until the test
// answers them, and the one policy observer.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "Setup/LiveSetupAnalyticsControlling.h"

namespace marlo {

class FakeSetupAnalytics final : public LiveSetupAnalyticsControlling {
 public:
  LiveAnalyticsSharingChoice choice() const override { return choice_; }
  void resolvePolicy(PolicyCompletion done) override { pending.push_back(std::move(done)); }
  void setSharingEnabled(bool enabled) override {
    recorded.push_back(enabled);
    if (ignoresChoices) return;
    choice_ = enabled ? LiveAnalyticsSharingChoice::allowed : LiveAnalyticsSharingChoice::declined;
  }
  void observePolicy(std::function<void(LiveAnalyticsPolicy)> o) override {
    observer = std::move(o);
    if (known) observer(*known);
  }
  // Answers every waiting resolution.
  void answer(std::optional<LiveAnalyticsPolicy> policy) {
    auto waiting = std::move(pending);
    for (auto& done : waiting) done(policy);
  }

  LiveAnalyticsSharingChoice choice_ = LiveAnalyticsSharingChoice::undecided;
  std::optional<LiveAnalyticsPolicy> known;
  std::vector<PolicyCompletion> pending;
  std::function<void(LiveAnalyticsPolicy)> observer;
  std::vector<bool> recorded;  // every setSharingEnabled()
  bool ignoresChoices = false;  // keeps the choice as it is
};

}  // namespace marlo
