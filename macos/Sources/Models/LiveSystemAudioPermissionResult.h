// The answer of the system-audio permission probe: whether this application may record what the
// system plays. The setup flow asks for it when the user enables system audio.
#pragma once

namespace marlo {

enum class LiveSystemAudioPermissionResult { granted, denied };

}  // namespace marlo
