// The files a headless run writes, checked before Live starts: a run whose recording could not
// be kept must not mute the system's audio for nothing.
#pragma once

#include <optional>
#include <string>

#include "RunOptions.h"

namespace headless {

// One line naming the first output (speaker recording, then snapshots) that cannot be written,
// and why; nullopt when every given output can be. A file the check had to create is removed
// again, an existing one is left as it was.
std::optional<std::string> unwritableOutput(const RunOptions& options);

}  // namespace headless
