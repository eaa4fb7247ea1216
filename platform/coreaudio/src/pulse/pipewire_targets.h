// What the backend asks of PipeWire itself, beside its pulse server: the stream targets that
// server leaves behind, and the graph's clock.
//
// PipeWire's pulse server turns every stream move into a target in PipeWire's "default" metadata,
// and WirePlumber stores that target as the program's chosen output. A stream that chose its
// output itself (its own target.object) and was moved onto a capture sink and back would stay
// pinned there for good; clearing the metadata target once it is back leaves the stream on that
// output (its own choice) and WirePlumber's stored routing as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace pulseaudio_backend::detail {

// Removes "target.node" and "target.object" of these nodes from the "default" metadata of the
// PipeWire instance this process reaches (PIPEWIRE_REMOTE, else the runtime folder's pipewire-0).
// False when no PipeWire answered within `timeout` or it has no such metadata.
bool clearStreamTargets(const std::vector<std::uint32_t>& nodes, std::chrono::milliseconds timeout);

// PipeWire's clock as its "settings" metadata holds it (what `pw-metadata -n settings` shows and
// changes): the graph's rate and the bounds of its cycle (quantum) in frames at that rate. The
// graph runs at the shortest cycle its streams ask for, but never below the minimum, and at the
// forced cycle whatever they ask. A key that is missing or not a number in range reads as 0.
struct ClockSettings {
  std::uint32_t rate = 0;          // clock.rate
  std::uint32_t minQuantum = 0;    // clock.min-quantum
  std::uint32_t maxQuantum = 0;    // clock.max-quantum
  std::uint32_t forceQuantum = 0;  // clock.force-quantum; 0: not forced
};
// Read from the PipeWire instance clearStreamTargets() reaches; nothing when none answered within
// `timeout` or it has no such metadata.
std::optional<ClockSettings> readClockSettings(std::chrono::milliseconds timeout);

}  // namespace pulseaudio_backend::detail
