/*
 * Reads the sound server's stream-restore entries, puts their devices back after streams were
 * moved onto a capture sink, and turns entries into one line of text and back. Both the read and
 * the restore wait on the client while onStoredEntry() gathers the server's list. The restore
 * compares that list with entries kept from before and sends only the differences. The text form
 * relies on encodeField() turning spaces into %20, so that a line splits at whitespace.
 */
#include "stream_restore.h"

#include <charconv>
#include <cstring>
#include <sstream>

namespace pulseaudio_backend::detail {

namespace {

// What one read gathers. It lives on the stack of the function that awaits the read, and the
// callback reaches it by pointer.
struct EntryList {
  Client* client;
  std::map<std::string, StoredEntry> entries;
  bool done = false;
  bool failed = false;
};

// Called once per entry with eol 0, then a last time with eol positive at the end of the list or
// negative on an error. Both endings wake the waiter; entries gathered before an error stay in the
// map, so callers check `failed` first.
void onStoredEntry(pa_context*, const pa_ext_stream_restore_info* info, int eol, void* userdata) {
  auto* r = static_cast<EntryList*>(userdata);
  if (eol < 0) r->failed = true;
  if (eol != 0) {
    r->done = true;
    r->client->signal();
    return;
  }
  if (info && info->name) r->entries[info->name] = toStoredEntry(*info);
}

// A refusal is not tried again (the entry stays as the server has it): only the answer counts.
void onAnswer(pa_context*, int, void* client) { static_cast<Client*>(client)->signal(); }

}  // namespace

// Names and keys are written byte by byte: letters, digits and a few marks as they are, the
// rest (spaces, '%', '-', anything outside ASCII) as %XX, so that "-" stands for nothing.
std::string encodeField(const std::string& text) {
  // An empty field still needs a character, or reading the line by whitespace would shift the
  // fields after it. A real "-" is written as %2D and so stays distinct.
  if (text.empty()) return "-";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char ch : text) {
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || std::strchr("_.:/+=@,", ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // High half first: a space, 0x20, becomes %20.
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::optional<std::string> decodeField(const std::string& text) {
  if (text == "-") return std::string();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    // Both digits must be there: "%4" is refused, "%41" gives 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // Parsing stops at the first character that is no hex digit, so "%4G" ends one short and is
    // refused.
    if (ec != std::errc() || p != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Copies what it needs out of `info`, whose strings belong to libpulse and last only for the
// callback.
StoredEntry toStoredEntry(const pa_ext_stream_restore_info& info) {
  StoredEntry e;
  e.key = info.name ? info.name : "";
  e.present = true;
  if (info.device) e.device = info.device;
  e.mute = info.mute != 0;
  // A volume only with a channel map that fits it (the server reports none as zero channels).
  if (info.volume.channels > 0 && pa_cvolume_valid(&info.volume) && pa_channel_map_valid(&info.channel_map) &&
      info.channel_map.channels == info.volume.channels) {
    e.volume = info.volume;
    e.channelMap = info.channel_map;
  }
  return e;
}

// Nullopt means the list could not be read; an empty map means the server answered and stores
// nothing.
std::optional<std::map<std::string, StoredEntry>> readStoredEntries(Client& client) {
  if (client.inLoopThread() || !client.ready()) return std::nullopt;
  EntryList r{&client, {}};
  if (!client.await(pa_ext_stream_restore_read(client.context(), onStoredEntry, &r)) || r.failed) return std::nullopt;
  return std::move(r.entries);
}

// A missing key becomes an entry with `present` false, which restoreStoredEntries() takes as
// "there was none before" and undoes by removing the entry or clearing its device.
StoredEntry storedEntryOf(const std::map<std::string, StoredEntry>& entries, const std::string& key) {
  if (auto it = entries.find(key); it != entries.end()) return it->second;
  StoredEntry absent;
  absent.key = key;
  return absent;
}

// Undoes only the device of each entry, keeping a volume or mute changed meanwhile. If an entry
// had device "A" and now has the capture sink and is muted, it is written back with "A", still
// muted. With `onlyMarked`, keys of `before` are touched only while they name the capture sink.
// True means the server answered, not that it accepted each change.
bool restoreStoredEntries(Client& client, const std::string& captureSink, const std::map<std::string, StoredEntry>& before,
                          bool onlyMarked) {
  if (client.inLoopThread() || !client.ready()) return false;
  EntryList r{&client, {}};
  // Not through readStoredEntries(), whose nullopt would not tell an error answer from a wait that
  // failed.
  if (!client.await(pa_ext_stream_restore_read(client.context(), onStoredEntry, &r))) return false;
  // A server without the module answers with an error: there is nothing to put back.
  if (r.failed) return pa_context_errno(client.context()) == PA_ERR_NOEXTENSION;
  std::vector<StoredEntry> writes;
  std::vector<std::string> removals;
  for (const auto& [key, b] : before) {
    auto now = r.entries.find(key);
    if (onlyMarked && (now == r.entries.end() || captureSink.empty() || now->second.device != captureSink)) continue;
    if (b.present) {
      if (now == r.entries.end()) {
        // The entry is gone from the server, so the earlier one goes back whole, volume and mute
        // included.
        writes.push_back(b);
      } else if (now->second.device != b.device) {
        StoredEntry e = now->second;
        e.device = b.device;
        writes.push_back(e);
      }
    } else if (now != r.entries.end()) {
      // There was no entry before. One without volume or mute holds nothing but a device and can
      // go; otherwise only its device is cleared, so the volume or mute set since survives.
      if (now->second.volume.channels == 0 && !now->second.mute) {
        removals.push_back(key);
      } else if (!now->second.device.empty()) {
        StoredEntry e = now->second;
        e.device.clear();
        writes.push_back(e);
      }
    }
  }
  // Whatever else names the capture sink: a program whose entry could not be read first.
  for (const auto& [key, e] : r.entries) {
    // Keys in `before` were settled by the loop above; taking them again could write one entry
    // twice.
    if (before.count(key) || captureSink.empty() || e.device != captureSink) continue;
    StoredEntry cleared = e;
    cleared.device.clear();
    writes.push_back(cleared);
  }
  if (!writes.empty()) {
    // These point into the strings of `writes`, which must not change until the write request is
    // made.
    std::vector<pa_ext_stream_restore_info> infos(writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      pa_ext_stream_restore_info& info = infos[i];
      std::memset(&info, 0, sizeof info);
      info.name = writes[i].key.c_str();
      info.device = writes[i].device.empty() ? nullptr : writes[i].device.c_str();
      info.mute = writes[i].mute ? 1 : 0;
      // No volume: channels 0 (the server then saves none).
      info.volume = writes[i].volume;
      info.channel_map = writes[i].channelMap;
    }
    // Replaces these entries only, and moves no running stream.
    if (!client.await(pa_ext_stream_restore_write(client.context(), PA_UPDATE_REPLACE, infos.data(),
                                                  static_cast<unsigned>(infos.size()), 0, onAnswer, &client)))
      return false;
  }
  if (!removals.empty()) {
    std::vector<const char*> names;
    for (const auto& key : removals) names.push_back(key.c_str());
    // libpulse finds the end of the names by this null.
    names.push_back(nullptr);
    if (!client.await(pa_ext_stream_restore_delete(client.context(), names.data(), onAnswer, &client))) return false;
  }
  return true;
}

// Six fields parted by spaces: key, present, device, mute, channel map, volumes. Key "a b",
// present, with no device, mute or volume, gives "a%20b 1 - 0 - -".
std::string encodeStoredEntry(const StoredEntry& entry) {
  std::string line = encodeField(entry.key) + (entry.present ? " 1 " : " 0 ") + encodeField(entry.device) + (entry.mute ? " 1 " : " 0 ");
  if (entry.volume.channels == 0) return line + "- -";
  char map[PA_CHANNEL_MAP_SNPRINT_MAX];
  pa_channel_map_snprint(map, sizeof map, &entry.channelMap);
  line += encodeField(map) + " ";
  for (unsigned c = 0; c < entry.volume.channels; ++c) line += (c ? "," : "") + std::to_string(entry.volume.values[c]);
  return line;
}

std::optional<StoredEntry> decodeStoredEntry(const std::string& text) {
  std::istringstream in(text);
  std::string key, present, device, mute, map, volumes, extra;
  // Exactly six fields: a seventh is refused as a missing one is.
  if (!(in >> key >> present >> device >> mute >> map >> volumes) || (in >> extra)) return std::nullopt;
  if ((present != "0" && present != "1") || (mute != "0" && mute != "1")) return std::nullopt;
  StoredEntry e;
  auto k = decodeField(key);
  auto d = decodeField(device);
  // An entry without a key names nothing and is refused; an empty device is valid.
  if (!k || k->empty() || !d) return std::nullopt;
  e.key = *k;
  e.present = present == "1";
  e.device = *d;
  e.mute = mute == "1";
  if (map == "-" && volumes == "-") return e;
  auto m = decodeField(map);
  if (!m || !pa_channel_map_parse(&e.channelMap, m->c_str())) return std::nullopt;
  std::istringstream values(volumes);
  std::string value;
  while (std::getline(values, value, ',')) {
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The channel check comes before the store below, keeping the index inside the fixed array
    // however many values the text lists.
    if (ec != std::errc() || p != value.data() + value.size() || v > PA_VOLUME_MAX || e.volume.channels >= PA_CHANNELS_MAX)
      return std::nullopt;
    e.volume.values[e.volume.channels++] = static_cast<pa_volume_t>(v);
  }
  // Each channel needs its volume: a two-channel map with three values is refused.
  if (e.volume.channels == 0 || e.volume.channels != e.channelMap.channels) return std::nullopt;
  return e;
}

}  // namespace pulseaudio_backend::detail
