// The state of first-run setup's system-audio step.
//
//   ready ──enableSystemAudio()──▶ requesting ──granted──▶ completed (remembered, never left)
//   denied ─enableSystemAudio()──▶     │
//     ▲                                └─denied───▶ denied
#pragma once

namespace marlo {

enum class LiveSetupSystemAudioState { ready, requesting, completed, denied };

}  // namespace marlo
