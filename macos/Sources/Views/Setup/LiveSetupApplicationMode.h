// The one shared action that sets the application's activation policy: the setup window turns
// the application regular whenever it is shown, and the status item's mixer-close action turns
// it back to accessory. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "appkit/live_application.h"

namespace marlo {

struct LiveSetupApplicationMode {
  std::function<void(appkit::ActivationPolicy)> setActivationPolicy;

  // Over the application object (which records the policy; `app` outlives the mode).
  static std::shared_ptr<LiveSetupApplicationMode> forApplication(appkit::LiveApplication& app) {
    auto mode = std::make_shared<LiveSetupApplicationMode>();
    mode->setActivationPolicy = [&app](appkit::ActivationPolicy policy) { app.setActivationPolicy(policy); };
    return mode;
  }
};

}  // namespace marlo
