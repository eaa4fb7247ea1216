// How the Live control store asks about first-run setup before and after the setup coordinator
// exists.
//
// The store is built before the setup coordinator, so it first gets the launch pair: while the
// slot is empty it answers from the launch value (setup incomplete at launch) and presenting
// setup does nothing; once the application has put the coordinator into the slot it asks the
// coordinator, reading the completed flag afresh at every call. Then the application replaces
// them with the coordinator pair, which holds the coordinator weakly: gone, setup counts as
// complete and presenting does nothing; otherwise the flag is read afresh at every call and
// presenting reloads the analytics policy.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "App/Lifecycle/LiveAppDelegate.h"

namespace marlo {

// The first-run setup coordinator as the application shell reaches it.
class LiveSetupCoordinating : public LiveSetupStarting {
 public:
  virtual bool isSetupCompleted() const = 0;
  virtual void presentSetup(bool reloadsAnalyticsPolicy) = 0;
};

// Empty while the store is built; receives the coordinator near the end of the launch.
struct LiveSetupSlot {
  std::shared_ptr<LiveSetupCoordinating> coordinator;
};

struct LiveSetupClosures {
  std::function<bool()> isLiveSetupIncomplete;
  std::function<void()> presentLiveSetup;
};

LiveSetupClosures makeLaunchSetupClosures(std::shared_ptr<LiveSetupSlot> slot, bool isSetupIncompleteAtLaunch);
LiveSetupClosures makeCoordinatorSetupClosures(std::weak_ptr<LiveSetupCoordinating> coordinator);

}  // namespace marlo
