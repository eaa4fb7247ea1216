// The files a headless run writes, checked before Live starts: a run whose recording could not
// be kept must not mute the system's audio for nothing.
#pragma once

#include <optional>
#include <string>

#include "RunOptions.h"

namespace headless {

// One line naming the first output (speaker recording, then snapshots, then the demo clip) that
// cannot be written, and why; nullopt when every given output can be. Refused too: something
// that is not a regular file (found without blocking: a FIFO with no reader is not waited for),
// an output naming the same file as an earlier one (after resolving links) or as the input.
// Files the check had to create are removed again, existing ones are left as they were.
std::optional<std::string> unwritableOutput(const RunOptions& options);

}  // namespace headless
