// Asks the product's web service for its analytics policy. The policy client implements it; the
// store only hands it to the consent store, which is its one caller.
//
// loadPolicy() returns at once; `done` runs once, on any thread, with the policy, or with none
// and a short description of what went wrong (transport failure, status outside 2xx, a body that
// does not decode). It never retries by itself.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Analytics/LiveAnalyticsEvent.h"

namespace marlo {

class LiveAnalyticsPolicyLoading {
 public:
  using Completion = std::function<void(std::optional<LiveAnalyticsPolicy> policy, std::string error)>;
  virtual ~LiveAnalyticsPolicyLoading() = default;
  virtual void loadPolicy(Completion done) = 0;
};

}  // namespace marlo
