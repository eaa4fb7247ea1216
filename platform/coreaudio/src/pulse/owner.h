// Who owns a capture sink, and how a sink left behind by a dead owner is undone.
//
// A muting tap is a null sink of ours named kCaptureSinkPrefix + "<pid>_<serial>". Its sink
// properties name the owner: kOwnerPidKey (the process ID) and kOwnerStartKey (the process's
// start time in clock ticks since boot, field 22 of /proc/<pid>/stat), so that a reused process
// ID is not taken for the owner. A module loaded by a client outlives that client, so a sink
// whose owner is gone is undone by the next instance (sweepLeftovers) or by the owner's guard
// (or the guard's reserve, see guard_link.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client.h"
#include "pipewire_targets.h"

namespace pulseaudio_backend::detail {

inline constexpr const char* kCaptureSinkPrefix = "marlo_live_capture_";
inline constexpr const char* kOwnerPidKey = "marlo.live.owner.pid";
inline constexpr const char* kOwnerStartKey = "marlo.live.owner.start";
inline constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

struct Owner {
  std::int32_t pid = 0;
  std::uint64_t startTime = 0;
  bool operator==(const Owner&) const = default;
};

Owner currentOwner();
// The start time of a running process; nullopt when there is none with that ID (or it ended and
// waits to be reaped).
std::optional<std::uint64_t> processStartTime(std::int32_t pid);
// Whether the owner's process still runs (its ID not reused by another).
bool runs(const Owner& owner);
// The owner a capture sink's properties name; nullopt when they name none.
std::optional<Owner> sinkOwner(const SinkInfo& sink);
bool isCaptureSink(const std::string& sinkName);

std::string captureSinkName(const Owner& owner, std::uint32_t serial);
// module-null-sink's arguments: float32 stereo at `rate`, the owner in the sink properties.
std::string captureSinkArguments(const std::string& name, std::uint32_t rate, const Owner& owner);

// Moves every stream on `sinkName` to where `origins` says it came from (input index → sink name;
// the default sink when the origin is unknown or gone), then unloads the sink's module. Lock held,
// not on the loop thread. True when the sink is unloaded, or a listing of the server's sinks no
// longer shows it; false otherwise (a refusal, or a server that did not answer: a failed query
// is no proof that the sink is gone). `ownChoices`, when given, receives the PipeWire nodes of the
// streams that went back to the output they had named themselves (see pipewire_targets.h).
bool restoreAndUnload(Client& client, const std::string& sinkName, const std::map<std::uint32_t, std::string>& origins,
                      std::vector<OwnChoice>* ownChoices = nullptr);

// For a capture sink someone else removed (the server then moves its streams on, to the default):
// moves each stream of `origins` that is still there, and on no capture sink, back where it came
// from, as restoreAndUnload would have (the default sink when the origin is unknown or gone).
// Lock held, not on the loop thread; the indices must be of this connection's server. False when
// the server did not answer.
bool giveBackMovedOn(Client& client, const std::map<std::uint32_t, std::string>& origins,
                     std::vector<OwnChoice>* ownChoices = nullptr);

// The owner of a capture sink that is not `self` and still runs: another Live instance.
std::optional<Owner> otherRunningOwner(Client& client, const Owner& self);

// Undoes every capture sink whose owner is gone (never `self`'s), and takes it out of
// stream-restore's entries, as it takes out every capture sink that no longer exists (gone with
// a server that was started again). Returns how many sinks it undid.
int sweepLeftovers(Client& client, const Owner& self);

}  // namespace pulseaudio_backend::detail
