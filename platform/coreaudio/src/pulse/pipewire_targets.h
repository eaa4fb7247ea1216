// What the backend asks of PipeWire itself, beside its pulse server: the stream targets that
// server leaves behind, and the graph's clock.
//
// PipeWire's pulse server turns every stream move into a target in PipeWire's "default" metadata,
// and WirePlumber stores that target as the program's chosen output. A stream that chose its
// output itself (its own target.object) and was moved onto a capture sink and back would stay
// pinned there for good; clearing the metadata target once it is back leaves the stream on that
// output (its own choice) and WirePlumber's stored routing as it was.
//
// WirePlumber keys what it stores by the first of the stream's media.role, application.id and
// application.name it has, and stores a target only while a stream of that key is there. So a
// program whose stream went before Live gave it back (its sound server was restarted, say) keeps
// the capture sink as its stored output until a stand-in of it is moved back in its place: a
// corked, silent stream of ours carrying the same three properties, moved as the program's
// stream would have been.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pulseaudio_backend::detail {

// A stream moved back to the output it had named itself: its PipeWire node, and that output's
// pulse index (on PipeWire its serial, which the move's target names).
struct OwnChoice {
  std::uint32_t node = 0;
  std::uint32_t output = 0;
};

// How long a wait for PipeWire's metadata may last: milliseconds as a rule, seconds when every core
// is busy (a target cleared before the move's own target arrived would stay).
inline constexpr std::chrono::milliseconds kTargetsWait{10000};

// Removes "target.node" and "target.object" of these streams from the "default" metadata of the
// PipeWire instance this process reaches (PIPEWIRE_REMOTE, else the runtime folder's pipewire-0),
// once each names the output of its move back (at most `timeout`). False when no PipeWire
// answered within `timeout`, it has no such metadata, or a target did not come in time.
bool clearStreamTargets(const std::vector<OwnChoice>& streams, std::chrono::milliseconds timeout);

// A program whose stream Live moved onto a capture sink: what WirePlumber keys it by, and where a
// move back takes it.
struct MovedProgram {
  std::string role;             // media.role
  std::string applicationId;    // application.id
  std::string applicationName;  // application.name
  std::string origin;           // the output it came from; empty: it followed the default
  bool ownChoice = false;       // the stream had named that output itself (its target is cleared)
  bool operator==(const MovedProgram&) const = default;
};

// The programs of these streams (by stream index), each once: the last of its streams counts, as
// moving them back in turn would leave it.
std::vector<MovedProgram> eachProgramOnce(const std::map<std::uint32_t, MovedProgram>& byStream);

// Puts WirePlumber's stored target of each program back as moving its stream back would have:
// a stand-in per program is moved to its origin (the default when the origin does not appear
// within the first two seconds) and, for an own choice, its target is cleared again. Only on
// PipeWire's pulse server at `server` (empty: libpulse's own lookup); elsewhere nothing is done.
// `timeout` bounds each wait for the server; `progress`, when given, is called with false each
// time one of them ended (see Client::setProgressHandler), and with true before a wait for
// PipeWire's metadata, which kTargetsWait bounds instead. False when the server did not answer,
// for a later try; a stand-in the server answered but did not link or move is given up.
bool putBackStoredTargets(const std::string& server, const std::vector<MovedProgram>& programs,
                          std::chrono::milliseconds timeout, const std::function<void(bool)>& progress = {});

// A program WirePlumber stores a target for, and that target, as its state file holds them.
struct StoredTarget {
  MovedProgram program;  // only what it is keyed by
  std::string target;    // an output's name
  bool operator==(const StoredTarget&) const = default;
};

// The stream targets in the text of WirePlumber's "restore-stream" state (lines
// "Output/Audio:<property>:<value>:target=<output>", the key escaped as WirePlumber writes it),
// of programs keyed by media.role, application.id or application.name; other lines are skipped.
std::vector<StoredTarget> parseStoredTargets(const std::string& text);
// That state of the WirePlumber of this session ($XDG_STATE_HOME/wireplumber/restore-stream, else
// ~/.local/state/...); empty when there is none. Read whole up to 4 MiB.
std::string readWirePlumberStreamState();

// A program on the guard link: its own-choice flag and three fields (stream_restore.h's field
// encoding), and back; nullopt for text that is not one.
std::string encodeMovedProgram(const MovedProgram& program);
std::optional<MovedProgram> decodeMovedProgram(const std::string& text);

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
