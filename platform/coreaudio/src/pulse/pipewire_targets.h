// PipeWire's pulse server turns every stream move into a target in PipeWire's "default" metadata,
// and WirePlumber stores that target as the program's chosen output. A stream that chose its
// output itself (its own target.object) and was moved onto a capture sink and back would stay
// pinned there for good; clearing the metadata target once it is back leaves the stream on that
// output (its own choice) and WirePlumber's stored routing as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace pulseaudio_backend::detail {

// Removes "target.node" and "target.object" of these nodes from the "default" metadata of the
// PipeWire instance this process reaches (PIPEWIRE_REMOTE, else the runtime folder's pipewire-0).
// False when no PipeWire answered within `timeout` or it has no such metadata.
bool clearStreamTargets(const std::vector<std::uint32_t>& nodes, std::chrono::milliseconds timeout);

}  // namespace pulseaudio_backend::detail
