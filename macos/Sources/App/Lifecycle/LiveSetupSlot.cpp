/*
 * Builds two pairs of closures that tell whether setup is unfinished and open it, one reading a
 * shared slot, the other a weak pointer.
 */
#include "App/Lifecycle/LiveSetupSlot.h"

#include <utility>

namespace marlo {

LiveSetupClosures makeLaunchSetupClosures(std::shared_ptr<LiveSetupSlot> slot, bool isSetupIncompleteAtLaunch) {
  // Both closures share the slot, so copies handed out earlier see a coordinator added later.
  return {
      [slot, isSetupIncompleteAtLaunch] {
        if (!slot->coordinator) return isSetupIncompleteAtLaunch;
        return !slot->coordinator->isSetupCompleted();
      },
      [slot] {
        if (slot->coordinator) slot->coordinator->presentSetup(true);
      },
  };
}

LiveSetupClosures makeCoordinatorSetupClosures(std::weak_ptr<LiveSetupCoordinating> coordinator) {
  return {
      [coordinator] {
        const auto strong = coordinator.lock();
        return strong ? !strong->isSetupCompleted() : false;
      },
      [coordinator] {
        if (const auto strong = coordinator.lock()) strong->presentSetup(true);
      },
  };
}

}  // namespace marlo
