/*
 * Turns libpulse's asynchronous calls into blocking ones on top of a threaded main loop. A caller
 * holds the loop's lock, sends a request and sleeps in the loop's wait; a callback on the loop
 * thread fills a result on the caller's stack and signals, and await() then reports whether the
 * answer came. The main context carries requests and events, while separate connections for
 * streams are kept in a list so they can be recognised and closed. Opening starts the loop,
 * reconnecting makes the context usable, and closing stops the loop before anything is freed.
 */
#include "client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <utility>

#include "pulseaudio_backend/faults.h"

namespace pulseaudio_backend {

namespace {
// Shared by the whole process, not one Client, hence atomic: clients with different loops do not
// share a lock.
std::atomic<int> failingUnloads{0};
}  // namespace

// Replaces the count left over instead of adding to it: after 2, the next two unloads that get
// past the request guard are made to fail and the third goes through. Zero or less turns it off.
void faults::failNextModuleUnloads(int count) { failingUnloads.store(count); }

}  // namespace pulseaudio_backend

namespace pulseaudio_backend::detail {

namespace {

// Properties of ours on a sink start with this (the owner of a capture sink, see owner.h).
constexpr const char* kOwnPropertyPrefix = "marlo.live.";

// Accepts a whole positive decimal number and gives 0 for the rest, so 0 means "none". "1234"
// gives 1234; "12a" stops before the end, "-5" is not positive, an empty text has no digits and
// "99999999999" overflows, so these give 0. Also used for other ids in property lists, not just
// process ids.
std::int32_t parsePid(const char* text) {
  if (!text) return 0;
  std::int32_t pid = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, pid);
  return ec == std::errc() && p == end && pid > 0 ? pid : 0;
}

// PipeWire's properties that say who made a node and what it belongs with.
void readNodeMaker(const pa_proplist* props, std::uint32_t* nodeClient, std::string* linkGroup) {
  // A missing or unusable property leaves the output as it was, so the caller's defaults stand.
  if (!props) return;
  if (const std::int32_t id = parsePid(pa_proplist_gets(props, "client.id"))) *nodeClient = static_cast<std::uint32_t>(id);
  if (const char* group = pa_proplist_gets(props, "node.link-group")) *linkGroup = group;
}

// Collects the results of a list request; `done` is set at the end of the list or on error.
template <class T>
struct ListRequest {
  Client* client;
  std::vector<T> items;
  bool done = false;
  bool failed = false;
};

// libpulse calls this with eol 0 for an item, then once with eol above 0 at the end or below 0 on
// error. Convert is a template argument because a plain C callback has no other place for it:
// userdata already carries the ListRequest. Items gathered before an error stay in the list, so
// callers must look at `failed` first.
template <class T, class Info, T (*Convert)(const Info&)>
void collect(pa_context*, const Info* info, int eol, void* userdata) {
  auto* r = static_cast<ListRequest<T>*>(userdata);
  if (eol < 0) r->failed = true;
  if (eol != 0) {
    r->done = true;
    r->client->signal();
    return;
  }
  if (info) r->items.push_back(Convert(*info));
}

// The answer to a request that is not a list. It lives on the requester's stack, and its defaults
// read as failure, so a request that never gets an answer needs no extra handling.
struct Outcome {
  Client* client;
  bool done = false;
  bool success = false;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string text;
  std::string name;  // the server's name (server info)
};

void onSuccess(pa_context*, int success, void* userdata) {
  auto* o = static_cast<Outcome*>(userdata);
  o->success = success != 0;
  o->done = true;
  o->client->signal();
}

// For calls that answer with a new object's index; PA_INVALID_INDEX is how libpulse reports their
// failure.
void onIndex(pa_context*, std::uint32_t index, void* userdata) {
  auto* o = static_cast<Outcome*>(userdata);
  o->index = index;
  o->success = index != PA_INVALID_INDEX;
  o->done = true;
  o->client->signal();
}

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* o = static_cast<Outcome*>(userdata);
  o->success = info != nullptr;
  // A server may name no default sink. The text then stays empty while the request still counts as
  // a success.
  if (info && info->default_sink_name) o->text = info->default_sink_name;
  if (info && info->server_name) o->name = info->server_name;
  o->done = true;
  o->client->signal();
}

}  // namespace

SinkInfo toSinkInfo(const pa_sink_info& info) {
  SinkInfo s;
  s.index = info.index;
  s.name = info.name ? info.name : "";
  s.description = info.description ? info.description : "";
  s.monitorSource = info.monitor_source_name ? info.monitor_source_name : "";
  s.monitorSourceIndex = info.monitor_source;
  s.ownerModule = info.owner_module;
  s.rate = info.sample_spec.rate;
  // The channel map decides when it is filled in. With 0 channels in the map and 2 in the sample
  // spec, the result is 2.
  s.channels = info.channel_map.channels ? info.channel_map.channels : info.sample_spec.channels;
  s.latencyUs = info.latency;
  s.configuredLatencyUs = info.configured_latency;
  if (info.proplist) {
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(info.proplist, &state)) {
      if (std::strncmp(key, kOwnPropertyPrefix, std::strlen(kOwnPropertyPrefix)) != 0) continue;
      // pa_proplist_gets gives null for a value that is not valid text, and such a property is
      // left out.
      if (const char* value = pa_proplist_gets(info.proplist, key)) s.properties[key] = value;
    }
  }
  readNodeMaker(info.proplist, &s.nodeClient, &s.linkGroup);
  return s;
}

SinkInputInfo toSinkInputInfo(const pa_sink_input_info& info) {
  SinkInputInfo s;
  s.index = info.index;
  s.client = info.client;
  s.sink = info.sink;
  s.ownerModule = info.owner_module;
  s.mute = info.mute != 0;
  if (info.proplist) {
    s.pid = parsePid(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID));
    if (const char* name = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_NAME)) s.application = name;
    const char* target = pa_proplist_gets(info.proplist, "target.object");
    // The older key is a fallback: when both are present, target.object wins.
    if (!target) target = pa_proplist_gets(info.proplist, "node.target");
    if (target) s.target = target;
    if (const std::int32_t node = parsePid(pa_proplist_gets(info.proplist, "object.id"))) s.node = static_cast<std::uint32_t>(node);
    if (const char* key = pa_proplist_gets(info.proplist, "module-stream-restore.id")) s.restoreKey = key;
    if (const char* role = pa_proplist_gets(info.proplist, PA_PROP_MEDIA_ROLE)) s.role = role;
    if (const char* id = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_ID)) s.applicationId = id;
    // pa_proplist_contains returns a negative number on error, so a plain truth test would take an
    // error for a yes.
    s.standIn = pa_proplist_contains(info.proplist, kStandInProperty) == 1;
  }
  readNodeMaker(info.proplist, &s.nodeClient, &s.linkGroup);
  return s;
}

SourceOutputInfo toSourceOutputInfo(const pa_source_output_info& info) {
  SourceOutputInfo s;
  s.index = info.index;
  s.client = info.client;
  s.source = info.source;
  s.ownerModule = info.owner_module;
  readNodeMaker(info.proplist, &s.nodeClient, &s.linkGroup);
  return s;
}

// The timeout is set before reconnect() because it bounds the connecting as well. The lock is
// declared after the client and so is released before a failed client is destroyed, whose close()
// must be able to stop the loop with the lock free. `error` must not be null here, since open()
// writes to it unchecked.
std::unique_ptr<Client> Client::connect(const std::string& server, const std::string& applicationName,
                                        std::string* error, std::chrono::milliseconds timeout) {
  auto c = open(server, applicationName, error);
  if (!c) return nullptr;
  c->setRequestTimeout(timeout);
  Locked lock(*c);
  if (!c->reconnect(error)) return nullptr;
  return c;
}

// Starts the loop but makes no context, so ready() is false and requests are refused with
// PA_ERR_BADSTATE until reconnect() succeeds.
std::unique_ptr<Client> Client::open(const std::string& server, const std::string& applicationName, std::string* error) {
  std::unique_ptr<Client> c(new Client());
  c->server_ = server;
  c->applicationName_ = applicationName;
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) {
    *error = "cannot create the sound server's main loop";
    return nullptr;
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    *error = "cannot start the sound server's main loop";
    return nullptr;
  }
  return c;
}

void Client::dropContext() {
  if (!context_) return;
  // Callbacks go first: disconnecting changes the state, and the state handler would otherwise
  // hear of a deliberate drop as if the server had gone.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);  // streams of it hold their own references
  context_ = nullptr;
}

// Replaces the main context; call it with the loop's lock held. Stream connections are left alone.
// A subscription belongs to the old context, so subscribe() has to be called again afterwards. On
// failure context_ is null, except when refused on the loop thread, where the old context stays.
bool Client::reconnect(std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  // Waiting here would block the very thread that has to deliver the state changes.
  if (inLoopThread()) {
    lastError_ = PA_ERR_BADSTATE;
    *error = "cannot connect to the sound server from its own loop";
    return false;
  }
  dropContext();
  context_ = newContext(sharedMemory_);
  if (!context_) {
    lastError_ = PA_ERR_INTERNAL;
    *error = "cannot create a sound server context";
    return false;
  }
  // Set before connecting so that no state change goes by without waking the wait.
  pa_context_set_state_callback(context_, &Client::onState, this);
  pa_context_set_subscribe_callback(context_, &Client::onEvent, this);
  const int code = connectAndWait(context_);
  progressed();
  lastError_ = code;
  if (code != 0) {
    *error = std::string("cannot connect to the sound server: ") + pa_strerror(code);
    dropContext();
    return false;
  }
  return true;
}

// The context keeps its own copy of the properties, so the list is freed here whether or not the
// context was made. The caller owns the reference returned.
pa_context* Client::newContext(bool sharedMemory) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, applicationName_.c_str());
  if (!applicationId_.empty()) pa_proplist_sets(props, PA_PROP_APPLICATION_ID, applicationId_.c_str());
  if (!sharedMemory) pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
  pa_context* c = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), applicationName_.c_str(), props);
  pa_proplist_free(props);
  return c;
}

// Returns 0 once the context is ready, otherwise a libpulse error code. An empty server name
// becomes null, which lets libpulse choose the default server.
int Client::connectAndWait(pa_context* c) {
  const char* where = server_.empty() ? nullptr : server_.c_str();
  if (pa_context_connect(c, where, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return pa_context_errno(c);
  bool expired = false;
  pa_time_event* timer = arm(&expired);
  int code = 0;
  for (;;) {
    // The state is read before each wait, so a change that has already happened is not slept
    // through. Ready is tested before expiry: a connection that completes just as the timer fires
    // still counts.
    const pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(s) || expired) {
      code = expired ? PA_ERR_TIMEOUT : pa_context_errno(c);
      // 0 means success to the callers, so a failure without a code must not return it.
      if (code == 0) code = PA_ERR_UNKNOWN;
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  disarm(timer);
  return code;
}

// Gives the caller a ready connection, to be handed back through closeStreamConnection(). It joins
// streamConnections_ only once ready; a failed one is closed here and never listed.
pa_context* Client::openStreamConnection() {
  if (inLoopThread()) {
    lastError_ = PA_ERR_BADSTATE;
    return nullptr;
  }
  // Without shared memory: libpulse 16.1's loop thread spins for good when the server goes away
  // while a connection sets up its shared ring buffer, and a connection per stream would meet that
  // at every stream started as the server ends. A stream's few hundred kilobytes a second go
  // through the socket as well.
  pa_context* c = newContext(false);
  if (!c) {
    lastError_ = PA_ERR_INTERNAL;
    return nullptr;
  }
  // Its streams hear of its failure through their own state; the waits here only need waking.
  pa_context_set_state_callback(c, [](pa_context*, void* self) { static_cast<Client*>(self)->signal(); }, this);
  const int code = connectAndWait(c);
  progressed();
  if (code != 0) {
    lastError_ = code;
    closeNow(c);
    return nullptr;
  }
  streamConnections_.push_back(c);
  return c;
}

void Client::closeNow(pa_context* connection) {
  pa_context_set_state_callback(connection, nullptr, nullptr);
  pa_context_disconnect(connection);
  pa_context_unref(connection);
}

// From this call on, isOwnClient() no longer counts the connection, even if its closing is put
// off.
void Client::closeStreamConnection(pa_context* connection) {
  if (!connection) return;
  std::erase(streamConnections_, connection);
  if (!inLoopThread()) {
    closeNow(connection);
    return;
  }
  // Not from inside a callback of the connection itself, which libpulse is still running.
  pa_context_set_state_callback(connection, nullptr, nullptr);
  closing_.push_back(connection);
  // Runs from the loop after the current callback has returned. If two connections are closed
  // within one callback, the first of these events closes both and the second finds an empty list.
  pa_mainloop_api_once(
      pa_threaded_mainloop_get_api(loop_),
      [](pa_mainloop_api*, void* self) {
        auto* client = static_cast<Client*>(self);
        for (pa_context* c : std::exchange(client->closing_, {})) closeNow(c);
      },
      this);
}

bool Client::isOwnClient(std::uint32_t index) const {
  // Without a context clientIndex() is PA_INVALID_INDEX too, so an unset index would otherwise
  // pass as ours.
  if (index == PA_INVALID_INDEX) return false;
  if (index == clientIndex()) return true;
  return std::any_of(streamConnections_.begin(), streamConnections_.end(),
                     [index](pa_context* c) { return pa_context_get_index(c) == index; });
}

// Called after a blocking connect or request has ended, well or badly, on the waiting thread and
// with the loop's lock still held. A slow handler therefore holds up the loop.
void Client::progressed() {
  if (progressHandler_) progressHandler_();
}

// The loop is stopped first, so no callback runs during the rest, and it is freed last because the
// contexts use its API.
Client::~Client() {
  close();
  for (pa_context* c : streamConnections_) pa_context_unref(c);
  if (context_) pa_context_unref(context_);
  if (loop_) pa_threaded_mainloop_free(loop_);
}

namespace {

void onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* expired = static_cast<std::pair<bool*, Client*>*>(userdata);
  *expired->first = true;
  expired->second->signal();
}

}  // namespace

pa_time_event* Client::arm(bool* expired) { return arm(expired, timeout_); }

// Must be called with the loop's lock held. Returns null for a timeout of zero or less, or if no
// timer could be made; await() and connectAndWait() then wait without a limit. `expired` usually
// points at the caller's stack, so disarm() must come before that variable goes.
pa_time_event* Client::arm(bool* expired, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return nullptr;
  // The pair lives as long as the timer: freed with it in disarm().
  auto* data = new std::pair<bool*, Client*>(expired, this);
  struct timeval when;
  pa_gettimeofday(&when);
  // Milliseconds become microseconds: 1500 ms adds 1,500,000.
  pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  pa_time_event* timer = api->time_new(api, &when, onTimer, data);
  if (!timer) {
    delete data;
    return nullptr;
  }
  api->time_set_destroy(timer, [](pa_mainloop_api*, pa_time_event*, void* userdata) {
    delete static_cast<std::pair<bool*, Client*>*>(userdata);
  });
  return timer;
}

void Client::disarm(pa_time_event* timer) {
  if (!timer) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  api->time_free(timer);
}

// Safe to repeat, as later calls return at once. Not for the loop thread or a caller holding the
// lock, because stopping the loop joins its thread.
void Client::close() {
  if (!loop_ || closed_) return;
  closed_ = true;
  lock();
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
  }
  for (pa_context* c : streamConnections_) {
    // Disconnected but not released: the destructor drops these references, so a stream's owner
    // still holding the pointer does not lose it here.
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
  }
  // Those the loop had yet to close: it runs no more.
  for (pa_context* c : std::exchange(closing_, {})) closeNow(c);
  // The loop thread needs the lock to finish, so stopping while holding it would hang.
  unlock();
  pa_threaded_mainloop_stop(loop_);
}

void Client::lock() { pa_threaded_mainloop_lock(loop_); }
void Client::unlock() { pa_threaded_mainloop_unlock(loop_); }
bool Client::inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }
bool Client::ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }
// The last recorded code. A successful request does not clear it, so read it after a failure; a
// successful reconnect() sets it to 0.
int Client::error() const { return lastError_; }
std::uint32_t Client::clientIndex() const { return context_ ? pa_context_get_index(context_) : PA_INVALID_INDEX; }
// Wakes the waiting threads, whatever they wait for, which is why the waits here sit in loops that
// test their condition again.
void Client::signal() { pa_threaded_mainloop_signal(loop_, 0); }
// Gives up the lock while asleep and holds it again on return, so state read before the call may
// have changed.
void Client::wait() { pa_threaded_mainloop_wait(loop_); }

void Client::onState(pa_context* c, void* self) {
  auto* client = static_cast<Client*>(self);
  const pa_context_state_t s = pa_context_get_state(c);
  // The handler runs on the loop thread, where requests and reconnect() are refused; it has to
  // pass such work to another thread.
  if (client->stateHandler_) client->stateHandler_(s);
  client->signal();
}

void Client::onEvent(pa_context*, pa_subscription_event_type_t t, std::uint32_t index, void* self) {
  auto* client = static_cast<Client*>(self);
  if (client->eventHandler_) client->eventHandler_(t, index);
}

// Takes over the caller's reference to the operation and returns true only if it completed. That
// says an answer came, not that the server agreed: callers check their result for that. A null
// operation means the request could not be sent.
bool Client::await(pa_operation* op) {
  if (!op) {
    lastError_ = pa_context_errno(context_);
    return false;
  }
  bool expired = false;
  pa_time_event* timer = arm(&expired);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && ready() && !expired) pa_threaded_mainloop_wait(loop_);
  disarm(timer);
  progressed();
  const bool finished = pa_operation_get_state(op) == PA_OPERATION_DONE;
  // After this the callback will not run, so it cannot write to a result whose stack frame is
  // gone. The server may still carry the request out: a module load that timed out can leave the
  // module loaded.
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  // A lost connection takes precedence over an expired timer when both hold.
  if (!finished) lastError_ = !ready() ? PA_ERR_CONNECTIONTERMINATED : expired ? PA_ERR_TIMEOUT : PA_ERR_UNKNOWN;
  return finished;
}

// Tests `done` under the loop's lock at the start and after a wake-up, so whatever makes it true
// must also signal. With a timeout of 0, or on the loop thread, it is a single test. Unlike
// await(), it leaves lastError_ alone and does not report progress.
bool Client::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  if (inLoopThread() || timeout.count() <= 0) return false;
  bool expired = false;
  pa_time_event* timer = arm(&expired, timeout);
  // Without a timer the wait could last forever, so it gives up instead.
  if (!timer) return false;
  bool held = false;
  while (!(held = done()) && ready() && !expired) pa_threaded_mainloop_wait(loop_);
  disarm(timer);
  return held;
}

// Every request below: refuse on the loop thread, send, wait, and record the error on failure.
#define SV_PULSE_REQUEST_GUARD(failure)        \
  if (inLoopThread() || !ready()) {            \
    lastError_ = PA_ERR_BADSTATE;              \
    return failure;                            \
  }

bool Client::subscribe(pa_subscription_mask_t mask) {
  SV_PULSE_REQUEST_GUARD(false)
  Outcome o{this};
  if (!await(pa_context_subscribe(context_, mask, onSuccess, &o))) return false;
  // The answer came but was a refusal; the reason is in the context. When await() itself fails, it
  // has already recorded its own code.
  if (!o.success) lastError_ = pa_context_errno(context_);
  return o.success;
}

std::optional<std::string> Client::defaultSinkName() {
  SV_PULSE_REQUEST_GUARD(std::nullopt)
  Outcome o{this};
  if (!await(pa_context_get_server_info(context_, onServerInfo, &o)) || !o.success) return std::nullopt;
  return o.text;
}

std::optional<std::string> Client::serverName() {
  SV_PULSE_REQUEST_GUARD(std::nullopt)
  Outcome o{this};
  if (!await(pa_context_get_server_info(context_, onServerInfo, &o)) || !o.success) return std::nullopt;
  return o.name;
}

// No value means the server could not be asked, which callers must not take for false. A name such
// as "PulseAudio (on PipeWire)" gives true.
std::optional<bool> Client::isPipeWire() {
  auto name = serverName();
  if (!name) return std::nullopt;
  return name->find("PipeWire") != std::string::npos;
}

std::optional<std::vector<SinkInfo>> Client::sinks() {
  SV_PULSE_REQUEST_GUARD(std::nullopt)
  ListRequest<SinkInfo> r{this};
  if (!await(pa_context_get_sink_info_list(context_, collect<SinkInfo, pa_sink_info, toSinkInfo>, &r)) || r.failed)
    return std::nullopt;
  // The explicit move matters: items is a member of a local, which a plain return would copy. An
  // empty list is a valid answer, distinct from no value.
  return std::move(r.items);
}

// The server answers a lookup by name like a list of one. An unknown name arrives as an error, so
// no value covers both a missing sink and a failed request.
std::optional<SinkInfo> Client::sinkByName(const std::string& name) {
  SV_PULSE_REQUEST_GUARD(std::nullopt)
  ListRequest<SinkInfo> r{this};
  if (!await(pa_context_get_sink_info_by_name(context_, name.c_str(), collect<SinkInfo, pa_sink_info, toSinkInfo>, &r)) ||
      r.failed || r.items.empty())
    return std::nullopt;
  return std::move(r.items.front());
}

std::optional<std::vector<SinkInputInfo>> Client::sinkInputs() {
  SV_PULSE_REQUEST_GUARD(std::nullopt)
  ListRequest<SinkInputInfo> r{this};
  if (!await(pa_context_get_sink_input_info_list(context_, collect<SinkInputInfo, pa_sink_input_info, toSinkInputInfo>, &r)) ||
      r.failed)
    return std::nullopt;
  return std::move(r.items);
}

std::optional<std::vector<SourceOutputInfo>> Client::sourceOutputs() {
  SV_PULSE_REQUEST_GUARD(std::nullopt)
  ListRequest<SourceOutputInfo> r{this};
  if (!await(pa_context_get_source_output_info_list(
          context_, collect<SourceOutputInfo, pa_source_output_info, toSourceOutputInfo>, &r)) ||
      r.failed)
    return std::nullopt;
  return std::move(r.items);
}

std::uint32_t Client::loadModule(const std::string& name, const std::string& arguments) {
  SV_PULSE_REQUEST_GUARD(PA_INVALID_INDEX)
  Outcome o{this};
  if (!await(pa_context_load_module(context_, name.c_str(), arguments.c_str(), onIndex, &o))) return PA_INVALID_INDEX;
  if (!o.success) lastError_ = pa_context_errno(context_);
  return o.index;
}

bool Client::unloadModule(std::uint32_t module) {
  SV_PULSE_REQUEST_GUARD(false)
  Outcome o{this};
  // A module index no server hands out (see faults.h).
  for (int left = failingUnloads.load(); left > 0;)
    if (failingUnloads.compare_exchange_weak(left, left - 1)) {
      // Only the index is swapped, so the failure takes the ordinary path through the server's
      // refusal. If another thread changes the count first, the exchange reloads `left` and the
      // loop tries again or ends at 0.
      module = PA_INVALID_INDEX - 1;
      break;
    }
  if (!await(pa_context_unload_module(context_, module, onSuccess, &o))) return false;
  if (!o.success) lastError_ = pa_context_errno(context_);
  return o.success;
}

// The input is given by index and the sink by name, so a sink that was recreated under the same
// name is still found.
bool Client::moveSinkInput(std::uint32_t input, const std::string& sink) {
  SV_PULSE_REQUEST_GUARD(false)
  Outcome o{this};
  if (!await(pa_context_move_sink_input_by_name(context_, input, sink.c_str(), onSuccess, &o))) return false;
  if (!o.success) lastError_ = pa_context_errno(context_);
  return o.success;
}

bool Client::suspendSink(const std::string& sink, bool suspend) {
  SV_PULSE_REQUEST_GUARD(false)
  Outcome o{this};
  if (!await(pa_context_suspend_sink_by_name(context_, sink.c_str(), suspend ? 1 : 0, onSuccess, &o))) return false;
  if (!o.success) lastError_ = pa_context_errno(context_);
  return o.success;
}

bool Client::muteSinkInput(std::uint32_t input, bool mute) {
  SV_PULSE_REQUEST_GUARD(false)
  Outcome o{this};
  if (!await(pa_context_set_sink_input_mute(context_, input, mute ? 1 : 0, onSuccess, &o))) return false;
  if (!o.success) lastError_ = pa_context_errno(context_);
  return o.success;
}

#undef SV_PULSE_REQUEST_GUARD

}  // namespace pulseaudio_backend::detail
