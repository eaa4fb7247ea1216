// PulseAudio's module-stream-restore keeps, per program (the key it writes into each of the
// program's streams as "module-stream-restore.id"), the output, volume and mute it last saw the
// program choose, and starts the program's next stream there. Every move made through the
// protocol counts as such a choice: moving a stream onto a capture sink saves the capture sink,
// and moving it back saves the output it came from, which the program had not saved itself. So
// the entry of every program whose stream Live moves or mutes is read before the first move, and
// its saved output is put back once the streams are back (stream-restore's database then holds
// what it held before: nothing added, nothing lost, a saved output kept). A server without the
// module (PipeWire's stores routing in WirePlumber instead, see pipewire_targets.h) names no key.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pulse/channelmap.h>
#include <pulse/ext-stream-restore.h>
#include <pulse/volume.h>

#include "client.h"

namespace pulseaudio_backend::detail {

// The stream-restore property of a stream, naming its entry.
inline constexpr const char* kStreamRestoreKey = "module-stream-restore.id";

// One program's entry as it was before Live touched it.
struct StoredEntry {
  std::string key;
  bool present = false;  // whether the database held it; the fields below only when it did
  std::string device;    // the saved output; empty when none is saved
  bool mute = false;
  pa_channel_map channelMap{};  // with `volume`: channels 0 when no volume is saved
  pa_cvolume volume{};
};

StoredEntry toStoredEntry(const pa_ext_stream_restore_info& info);
// The whole database by key; nullopt when the server does not answer or has no stream-restore.
// Lock held, not on the loop thread.
std::optional<std::map<std::string, StoredEntry>> readStoredEntries(Client& client);
// The entry `key` has in `entries` (absent when it has none).
StoredEntry storedEntryOf(const std::map<std::string, StoredEntry>& entries, const std::string& key);

// Puts back what Live's moves saved: every entry of `before` gets its saved output back (the
// volume and mute saved since are the user's own), an entry that was not there is removed again
// (kept without an output when it holds a volume or mute of the user's), and an entry naming
// `captureSink` (gone by now) that was not read before loses that output. Lock held, not on the
// loop thread. False when the server did not answer (a refusal is not tried again); true when
// it has no stream-restore.
// `before`: the entries as they were, by key. `onlyMarked`: only the entries that still name
// `captureSink` are put back, the others being what someone set since (for a sink released
// already, whose entries the app put back itself).
bool restoreStoredEntries(Client& client, const std::string& captureSink, const std::map<std::string, StoredEntry>& before,
                          bool onlyMarked = false);

// One field of a guard link line: letters, digits and "_.:/+=@," as they are, every other byte
// (spaces, '%', '-', anything outside ASCII) as %XX, and nothing as "-"; and back (nullopt for a
// field that is not one).
std::string encodeField(const std::string& text);
std::optional<std::string> decodeField(const std::string& text);

// An entry on one line of the guard link (space-separated fields, none empty, no spaces), and
// back; nullopt for a line that is not one.
std::string encodeStoredEntry(const StoredEntry& entry);
std::optional<StoredEntry> decodeStoredEntry(const std::string& text);

}  // namespace pulseaudio_backend::detail
