// The user-facing failure codes of the live engine. A failed session ends with an off snapshot
// carrying one of these; the menu shows a localized text for it, and analytics and telemetry
// record its raw value.
#pragma once

#include <array>

#include "Models/EnumTable.h"

namespace marlo {

enum class LiveFailureCode {
  performanceIncompatible,  // this machine cannot separate in real time
  inference,                // the separation model failed while running
  permission,               // the process tap could not be created (system-audio permission)
  audioRoute,               // the output route could not be started, kept or rebuilt
  model,                    // the session could not be prepared (model file, configuration)
  audioRestoration,         // normal system audio could not be restored after a failure
  unknown,                  // anything else
};

template <>
struct EnumTraits<LiveFailureCode> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveFailureCode::performanceIncompatible, "performance_incompatible"},
      EnumCase{LiveFailureCode::inference, "inference_failed"},
      EnumCase{LiveFailureCode::permission, "permission_denied"},
      EnumCase{LiveFailureCode::audioRoute, "audio_route_failed"},
      EnumCase{LiveFailureCode::model, "model_unavailable"},
      EnumCase{LiveFailureCode::audioRestoration, "audio_restoration_failed"},
      EnumCase{LiveFailureCode::unknown, "unknown"},
  };
};
static_assert(enumTableIsInOrder<LiveFailureCode>());

}  // namespace marlo
