#include "pipewire_targets.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

// libpipewire's calling macros (pw_core_sync, pw_registry_bind, the metadata methods) expand to
// GNU statement expressions, which clang's -Wpedantic flags at each use here.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "client.h"
#include "owner.h"
#include "stream_restore.h"

namespace pulseaudio_backend::detail {

namespace {

struct Session {
  pw_main_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_metadata* metadata = nullptr;
  const char* metadataName = "default";  // the metadata object bound
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook metadataListener{};
  std::map<std::uint32_t, std::string> objects;  // nodes' "target.object" (an output's serial, or -1), as last heard
  std::map<std::string, std::string> global;  // the metadata's keys of subject 0, as last heard
  int pending = -1;
  bool synced = false;
  bool failed = false;

  ~Session() {
    if (metadata) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
    if (registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_main_loop_destroy(loop);
  }

  // Sends a sync and runs the loop until its answer (everything sent before it was handled).
  bool roundTrip(std::chrono::steady_clock::time_point deadline) {
    synced = false;
    pending = pw_core_sync(core, PW_ID_CORE, pending);
    pw_loop* l = pw_main_loop_get_loop(loop);
    pw_loop_enter(l);
    while (!synced && !failed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pw_loop_iterate(l, static_cast<int>(left.count()));
    }
    pw_loop_leave(l);
    return synced && !failed;
  }
};

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
  auto& s = *static_cast<Session*>(data);
  if (s.metadata || std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || !props) return;
  const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
  if (!name || std::strcmp(name, s.metadataName) != 0) return;
  s.metadata = static_cast<pw_metadata*>(pw_registry_bind(s.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
}

int onProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
  auto& s = *static_cast<Session*>(data);
  if (subject == 0) {
    if (!key)
      s.global.clear();
    else if (value)
      s.global[key] = value;
    else
      s.global.erase(key);
  }
  if (!key) {
    s.objects.erase(subject);  // all of the subject's keys removed
  } else if (std::strcmp(key, "target.object") == 0) {
    if (value)
      s.objects[subject] = value;
    else
      s.objects.erase(subject);
  }
  return 0;
}

void onDone(void* data, std::uint32_t id, int seq) {
  auto& s = *static_cast<Session*>(data);
  if (id == PW_ID_CORE && seq == s.pending) s.synced = true;
}

void onError(void* data, std::uint32_t id, int, int, const char*) {
  if (id == PW_ID_CORE) static_cast<Session*>(data)->failed = true;
}

// Connects `s` and binds its metadata object, listening to its properties. False when PipeWire
// did not answer by `deadline` or has no such metadata.
bool open(Session& s, std::chrono::steady_clock::time_point deadline) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  s.loop = pw_main_loop_new(nullptr);
  if (!s.loop) return false;
  s.context = pw_context_new(pw_main_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context) return false;
  s.core = pw_context_connect(s.context, nullptr, 0);
  if (!s.core) return false;
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = onDone;
    e.error = onError;
    return e;
  }();
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = onGlobal;
    return e;
  }();
  pw_core_add_listener(s.core, &s.coreListener, &coreEvents, &s);
  s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(s.registry, &s.registryListener, &registryEvents, &s);
  if (!s.roundTrip(deadline) || !s.metadata) return false;
  static const pw_metadata_events metadataEvents = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = onProperty;
    return e;
  }();
  pw_metadata_add_listener(s.metadata, &s.metadataListener, &metadataEvents, &s);
  return true;
}

// A setting's value as a count: digits only (PipeWire writes them so), at most 2^31.
std::uint32_t count(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end()) return 0;
  std::uint64_t n = 0;
  const char* first = it->second.data();
  const char* last = first + it->second.size();
  auto [end, ec] = std::from_chars(first, last, n);
  return ec == std::errc() && end == last && n <= (1u << 31) ? static_cast<std::uint32_t>(n) : 0;
}

// Waits until each node's "target.object" in the metadata reads as given (an output's serial,
// which is its pulse index, or -1 for the default), at most `timeout`; then, with `clear`, removes
// its target. Whether every target read so (without `clear`), or was removed (with it).
bool settleStreamTargets(const std::vector<std::pair<std::uint32_t, std::string>>& targets, std::chrono::milliseconds timeout,
                         bool clear) {
  if (targets.empty()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Session s;
  if (!open(s, deadline)) return false;
  // The pulse server sets the target of a move over its own connection, which may reach the
  // metadata after this one, and the node may still carry the target of its move before (onto
  // the capture sink): wait until every node's target reads as the move set it, then clear it.
  // (Cleared before the move's target arrived, the target would stay, and WirePlumber would store
  // it as the program's choice.)
  auto there = [&] {
    return std::all_of(targets.begin(), targets.end(), [&](const auto& t) {
      auto it = s.objects.find(t.first);
      return it != s.objects.end() && it->second == t.second;
    });
  };
  bool all = false;
  while (s.roundTrip(deadline)) {
    all = there();
    if (all || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!clear) return all;
  for (const auto& [node, object] : targets) {
    pw_metadata_set_property(s.metadata, node, "target.node", nullptr, nullptr);
    pw_metadata_set_property(s.metadata, node, "target.object", nullptr, nullptr);
  }
  return s.roundTrip(deadline) && all;
}

// How long a stand-in waits for the output it goes back to: a sound server started again lists
// its outputs a moment after it answers.
constexpr auto kOriginGrace = std::chrono::seconds(2);
// libpulse's own bound on a wait for the server, when none is given.
constexpr auto kLibpulseTimeout = std::chrono::seconds(30);
// The most a stand-in waits for the session manager to link it (milliseconds when it runs).
constexpr auto kLinkWait = std::chrono::seconds(5);

void onStandInState(pa_stream*, void* client) { static_cast<Client*>(client)->signal(); }

// One program's stand-in, on a connection of its own (its application.name and application.id are
// the connection's): made, moved and ended. False when the server did not answer (or went away
// meanwhile), for a later try; a stand-in the server answered but did not link or move is given
// up (no session manager links it, say), not tried again and again.
bool moveStandIn(const std::string& server, const MovedProgram& program, std::chrono::milliseconds timeout,
                 std::chrono::steady_clock::time_point originDeadline, const std::function<void(bool)>& progress, bool* pipewire) {
  std::string error;
  auto client = Client::open(server, program.applicationName.empty() ? "Marlo Live" : program.applicationName, &error);
  if (!client) return false;
  client->setRequestTimeout(timeout);
  if (progress) client->setProgressHandler([progress] { progress(false); });
  client->setSharedMemory(false);
  client->setApplicationId(program.applicationId);
  Locked lock(*client);
  if (!client->reconnect(&error)) return false;
  if (const auto isPipeWire = client->isPipeWire(); !isPipeWire) {
    return false;
  } else if (!(*pipewire = *isPipeWire)) {
    return true;  // PulseAudio: stream-restore's entries hold the routing, put back on their own
  }
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = 48000;
  spec.channels = 2;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, kStandInProperty, "1");
  if (!program.role.empty()) pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, program.role.c_str());
  pa_stream* stream = pa_stream_new_with_proplist(client->context(), "Marlo Live: stored output", &spec, nullptr, props);
  pa_proplist_free(props);
  if (!stream) return true;  // nothing the server could answer
  pa_stream_set_state_callback(stream, onStandInState, client.get());
  bool moved = false;
  // Corked: it never plays. Ready once the session manager has linked it, and so knows it.
  if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_START_CORKED, nullptr, nullptr) == 0 &&
      client->waitUntil([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) || pa_stream_get_state(stream) == PA_STREAM_READY; },
                        std::min<std::chrono::milliseconds>(timeout.count() > 0 ? timeout : kLibpulseTimeout, kLinkWait)) &&
      pa_stream_get_state(stream) == PA_STREAM_READY) {
    const std::uint32_t index = pa_stream_get_index(stream);
    std::uint32_t node = PA_INVALID_INDEX;
    if (auto inputs = client->sinkInputs())
      for (const auto& in : *inputs)
        if (in.index == index) node = in.node;
    std::string to = program.origin;
    std::optional<SinkInfo> output;
    while (!to.empty() && !(output = client->sinkByName(to))) {
      if (std::chrono::steady_clock::now() >= originDeadline)
        to.clear();
      else
        client->waitUntil([] { return false; }, std::chrono::milliseconds(100));
      if (progress) progress(false);
    }
    // The target is in PipeWire's metadata before the stand-in goes: a pulse connection that
    // ends as its move is answered can take the move with it.
    const std::string object = to.empty() ? "-1" : std::to_string(output->index);
    moved = client->moveSinkInput(index, to.empty() ? kDefaultSink : to) && node != PA_INVALID_INDEX;
    if (progress) progress(true);
    moved = moved && settleStreamTargets({{node, object}}, kTargetsWait, program.ownChoice && !to.empty());
    if (progress) progress(false);
  }
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  return moved || client->ready();
}

}  // namespace

bool clearStreamTargets(const std::vector<OwnChoice>& streams, std::chrono::milliseconds timeout) {
  std::vector<std::pair<std::uint32_t, std::string>> targets;
  for (const auto& c : streams) targets.emplace_back(c.node, std::to_string(c.output));
  return settleStreamTargets(targets, timeout, true);
}

std::vector<MovedProgram> eachProgramOnce(const std::map<std::uint32_t, MovedProgram>& byStream) {
  std::vector<MovedProgram> out;
  for (const auto& entry : byStream) {
    const MovedProgram& program = entry.second;  // a structured binding is not captured (clang)
    auto same = std::find_if(out.begin(), out.end(), [&](const MovedProgram& p) {
      return p.role == program.role && p.applicationId == program.applicationId && p.applicationName == program.applicationName;
    });
    if (same != out.end()) out.erase(same);
    out.push_back(program);
  }
  return out;
}

bool putBackStoredTargets(const std::string& server, const std::vector<MovedProgram>& programs,
                          std::chrono::milliseconds timeout, const std::function<void(bool)>& progress) {
  const auto originDeadline = std::chrono::steady_clock::now() + kOriginGrace;
  bool all = true;
  for (const auto& program : programs) {
    // Keyed by a property a stand-in cannot carry (the stream's media or node name): left alone.
    if (program.role.empty() && program.applicationId.empty() && program.applicationName.empty()) continue;
    bool pipewire = true;
    if (!moveStandIn(server, program, timeout, originDeadline, progress, &pipewire)) all = false;
    if (!pipewire) return true;
  }
  return all;
}

namespace {

// A key of WirePlumber's state as it writes it: '\\', ' ', '=', '[' and ']' escaped (\\, \s,
// \e, \o, \c). Nullopt for any other escape.
std::optional<std::string> unescapeStateKey(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 's': out += ' '; break;
      case 'e': out += '='; break;
      case 'o': out += '['; break;
      case 'c': out += ']'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// The most of WirePlumber's state that is read.
constexpr std::size_t kStateLimit = 4u << 20;

}  // namespace

std::vector<StoredTarget> parseStoredTargets(const std::string& text) {
  std::vector<StoredTarget> out;
  std::istringstream lines(text);
  constexpr std::string_view kClass = "Output/Audio:";
  constexpr std::string_view kTarget = ":target";
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The key ends at the first '=' (WirePlumber escapes those within it).
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.compare(0, kClass.size(), kClass) != 0) continue;
    auto key = unescapeStateKey(line.substr(0, eq));
    const std::string target = line.substr(eq + 1);
    if (!key || target.empty() || key->size() < kClass.size() + kTarget.size() ||
        key->compare(key->size() - kTarget.size(), kTarget.size(), kTarget) != 0)
      continue;
    // "<property>:<value>" between the class and ":target"; the value may hold ':' itself.
    const std::string rest = key->substr(kClass.size(), key->size() - kClass.size() - kTarget.size());
    const auto colon = rest.find(':');
    if (colon == std::string::npos || colon + 1 >= rest.size()) continue;
    const std::string property = rest.substr(0, colon), value = rest.substr(colon + 1);
    StoredTarget t;
    t.target = target;
    if (property == "media.role")
      t.program.role = value;
    else if (property == "application.id")
      t.program.applicationId = value;
    else if (property == "application.name")
      t.program.applicationName = value;
    else
      continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string readWirePlumberStreamState() {
  std::string folder;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    folder = state;
  else if (const char* home = std::getenv("HOME"); home && *home)
    folder = std::string(home) + "/.local/state";
  else
    return {};
  std::ifstream in(folder + "/wireplumber/restore-stream", std::ios::binary);
  if (!in) return {};
  std::string text(kStateLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

std::string encodeMovedProgram(const MovedProgram& program) {
  return std::string(program.ownChoice ? "1 " : "0 ") + encodeField(program.role) + " " + encodeField(program.applicationId) + " " +
         encodeField(program.applicationName);
}

std::optional<MovedProgram> decodeMovedProgram(const std::string& text) {
  std::istringstream in(text);
  std::string own, role, id, name, extra;
  if (!(in >> own >> role >> id >> name) || (in >> extra) || (own != "0" && own != "1")) return std::nullopt;
  auto r = decodeField(role);
  auto i = decodeField(id);
  auto n = decodeField(name);
  if (!r || !i || !n) return std::nullopt;
  MovedProgram program;
  program.ownChoice = own == "1";
  program.role = *r;
  program.applicationId = *i;
  program.applicationName = *n;
  return program;
}

std::optional<ClockSettings> readClockSettings(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Session s;
  s.metadataName = "settings";
  // The metadata sends its properties to a new listener: one round trip brings them.
  if (!open(s, deadline) || !s.roundTrip(deadline)) return std::nullopt;
  ClockSettings c;
  c.rate = count(s.global, "clock.rate");
  c.minQuantum = count(s.global, "clock.min-quantum");
  c.maxQuantum = count(s.global, "clock.max-quantum");
  c.forceQuantum = count(s.global, "clock.force-quantum");
  return c;
}

}  // namespace pulseaudio_backend::detail
