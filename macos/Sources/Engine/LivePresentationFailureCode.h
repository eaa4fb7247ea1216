// Reduces whatever error ended a session to the failure code the user sees.
#pragma once

#include <string_view>

#include "Localization/LiveFailureCode.h"
#include "Models/LiveError.h"

namespace marlo {

struct LivePresentationFailureCode {
  LivePresentationFailureCode() = delete;

  // `operation` is the engine's name for what it was doing ("prepare-session", "start-route",
  // ...). The first test that holds decides:
  //   1. a LiveError::Presentation gives its own code;
  //   2. a LiveError::CoreAudio whose operation is exactly "AudioHardwareCreateProcessTap"
  //      gives permission, whatever `operation` is (the tap is refused without permission);
  //   3. `operation` exactly "prepare-session" gives model;
  //   4. `operation` containing "route" gives audioRoute;
  //   5. `operation` exactly "start-preroll" gives audioRoute;
  //   6. anything else gives unknown.
  // performanceIncompatible, inference and audioRestoration arrive only as presentation errors
  // or are set by the engine itself. Cannot fail.
  static LiveFailureCode resolve(const LiveEngineError& error, std::string_view operation);
};

inline constexpr std::string_view kProcessTapCreationOperation = "AudioHardwareCreateProcessTap";

}  // namespace marlo
