// The first-run setup's view of the analytics consent store: the user's choice (the setup
// window's analytics switch is on exactly when it is allowed), the policy resolution it waits
// for, the observer of resolved policies, and recording the user's choice. The consent store is
// its one implementation.
//
// Main thread only. resolvePolicy() returns at once; `done` runs later on the main thread with
// the policy, or none when it could not be obtained.
#pragma once

#include <functional>
#include <optional>

#include "Analytics/LiveAnalyticsEvent.h"
#include "Stores/LiveAnalyticsSharingStoring.h"

namespace marlo {

class LiveSetupAnalyticsControlling {
 public:
  using PolicyCompletion = std::function<void(std::optional<LiveAnalyticsPolicy>)>;

  virtual ~LiveSetupAnalyticsControlling() = default;

  virtual LiveAnalyticsSharingChoice choice() const = 0;
  virtual void resolvePolicy(PolicyCompletion done) = 0;
  virtual void setSharingEnabled(bool enabled) = 0;
  // Installs the one observer of resolved policies; told at once of a policy already known.
  virtual void observePolicy(std::function<void(LiveAnalyticsPolicy)> observer) = 0;
};

}  // namespace marlo
