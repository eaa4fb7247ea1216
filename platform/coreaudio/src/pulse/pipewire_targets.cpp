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
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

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
  std::set<std::uint32_t> targeted;  // nodes with a target in the metadata, as last heard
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
    s.targeted.erase(subject);  // all of the subject's keys removed
  } else if (std::strcmp(key, "target.node") == 0) {
    if (value)
      s.targeted.insert(subject);
    else
      s.targeted.erase(subject);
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

}  // namespace

bool clearStreamTargets(const std::vector<std::uint32_t>& nodes, std::chrono::milliseconds timeout) {
  if (nodes.empty()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Session s;
  if (!open(s, deadline)) return false;
  // The pulse server sets the target of a move over its own connection, which may reach the
  // metadata after this one: wait (briefly) until every node's target is there, then clear it.
  const auto settled = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  while (s.roundTrip(deadline)) {
    const bool all = std::all_of(nodes.begin(), nodes.end(), [&](std::uint32_t n) { return s.targeted.count(n) > 0; });
    if (all || std::chrono::steady_clock::now() >= settled) break;
  }
  for (const std::uint32_t node : nodes) {
    pw_metadata_set_property(s.metadata, node, "target.node", nullptr, nullptr);
    pw_metadata_set_property(s.metadata, node, "target.object", nullptr, nullptr);
  }
  return s.roundTrip(deadline);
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
