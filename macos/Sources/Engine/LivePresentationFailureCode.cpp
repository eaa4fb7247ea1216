/*
 * Sorts an engine error into the code shown to the user: the error's own type decides first, and
 * the step name counts only when the type settles nothing.
 */
#include "Engine/LivePresentationFailureCode.h"

namespace marlo {

LiveFailureCode LivePresentationFailureCode::resolve(const LiveEngineError& error, std::string_view operation) {
  if (const LiveError* e = error.liveError()) {
    if (const auto* p = e->as<LiveError::Presentation>()) return p->code;
    // A CoreAudio error from another operation falls through to the step name tests.
    if (const auto* c = e->as<LiveError::CoreAudio>(); c != nullptr && c->operation == kProcessTapCreationOperation)
      return LiveFailureCode::permission;
  }
  if (operation == "prepare-session") return LiveFailureCode::model;
  if (operation.find("route") != std::string_view::npos) return LiveFailureCode::audioRoute;
  if (operation == "start-preroll") return LiveFailureCode::audioRoute;
  return LiveFailureCode::unknown;
}

}  // namespace marlo
