// One connection to the sound server: a libpulse threaded main loop and its context, plus the
// few synchronous requests the backend and the guard make.
//
// Locking: every member except connect() and the destructor needs the main-loop lock, taken
// with lock()/unlock() (a recursive mutex, so the loop thread may take it again). Callbacks from
// libpulse run on the loop thread with the lock held. The synchronous requests wait for their
// reply with pa_threaded_mainloop_wait, so they must not be made on the loop thread: they fail
// there (nothing is sent) instead of deadlocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

namespace pulseaudio_backend::detail {

struct SinkInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  std::string monitorSource;
  std::uint32_t monitorSourceIndex = PA_INVALID_INDEX;
  std::uint32_t ownerModule = PA_INVALID_INDEX;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::uint64_t latencyUs = 0;
  std::uint64_t configuredLatencyUs = 0;
  std::map<std::string, std::string> properties;  // only the keys of ours (owner.h)
  // PipeWire: the client that made the node (client.id) and the nodes it belongs with
  // (node.link-group: a loopback's or filter chain's sink and its playback stream).
  std::uint32_t nodeClient = PA_INVALID_INDEX;
  std::string linkGroup;
};

// The property that marks a stand-in stream of ours (pipewire_targets.h): no tap takes it.
inline constexpr const char* kStandInProperty = "marlo.live.stand-in";

struct SinkInputInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t client = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::int32_t pid = 0;  // application.process.id; 0 when the stream does not say
  std::uint32_t ownerModule = PA_INVALID_INDEX;  // with no client: a module's own stream (remap, loopback, ...)
  bool mute = false;
  std::string application;  // application.name
  std::string target;  // the output the stream asked for itself (target.object, node.target); PipeWire
  std::uint32_t node = PA_INVALID_INDEX;  // PipeWire's node (object.id)
  std::uint32_t nodeClient = PA_INVALID_INDEX;  // see SinkInfo
  std::string linkGroup;
  std::string restoreKey;  // module-stream-restore's entry for the stream's program; empty without it
  // What WirePlumber keys a program's stored target by (the first it has: media.role,
  // application.id, application.name); see pipewire_targets.h.
  std::string role;           // media.role
  std::string applicationId;  // application.id
  bool standIn = false;       // a stand-in of ours for a program (pipewire_targets.h)
};

// A recording stream: which client (or module) records which source.
struct SourceOutputInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t client = PA_INVALID_INDEX;
  std::uint32_t source = PA_INVALID_INDEX;
  std::uint32_t ownerModule = PA_INVALID_INDEX;
  std::uint32_t nodeClient = PA_INVALID_INDEX;  // see SinkInfo
  std::string linkGroup;
};

SinkInfo toSinkInfo(const pa_sink_info& info);
SinkInputInfo toSinkInputInfo(const pa_sink_input_info& info);
SourceOutputInfo toSourceOutputInfo(const pa_source_output_info& info);

class Client {
 public:
  // Called on the loop thread with the lock held.
  using StateHandler = std::function<void(pa_context_state_t)>;
  using EventHandler = std::function<void(pa_subscription_event_type_t, std::uint32_t index)>;

  // Connects without spawning a server (`server` empty: libpulse's own lookup). Null with
  // `*error` set when the server cannot be reached. `timeout`: see setRequestTimeout().
  static std::unique_ptr<Client> connect(const std::string& server, const std::string& applicationName,
                                         std::string* error, std::chrono::milliseconds timeout = {});
  // The loop without a connection yet (reconnect() makes one). Null with `*error` set when the
  // loop cannot be started.
  static std::unique_ptr<Client> open(const std::string& server, const std::string& applicationName,
                                      std::string* error);
  // Drops the current connection, if any, and connects anew with a fresh context, waiting at
  // most the request timeout. Lock held, not on the loop thread. False with `*error` set (and
  // error() the libpulse error) when the server cannot be reached; ready() is false then.
  // Streams of the previous context stay valid objects but are dead.
  bool reconnect(std::string* error);
  // How long a synchronous request (and reconnect()) waits for the server before it fails
  // with PA_ERR_TIMEOUT; zero: libpulse's own bound (30 s). Set before use.
  void setRequestTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::chrono::milliseconds requestTimeout() const { return timeout_; }
  // Whether the connections made from now on share memory with the server (and the ring buffer
  // libpulse sets up in it); off unless set. Live's audio, a few hundred kB/s, goes over the
  // socket as well: PulseAudio 16 aborts now and then when a client disconnects while a sink's
  // thread still holds audio blocks from that client's shared memory (a recorded monitor keeps
  // the last ones; the assertion fails in memblock_free, memblock_replace_import or
  // pa_mutex_free), which takes every program's sound down with it, and libpulse 16.1's loop
  // thread spins for good when the server goes away while that ring buffer is being set up. Set
  // before reconnect().
  void setSharedMemory(bool enabled) { sharedMemory_ = enabled; }
  // The application.id the connections made from now on carry (ours by default; empty: none).
  // Set before reconnect().
  void setApplicationId(std::string id) { applicationId_ = std::move(id); }
  // Called on the calling thread (lock held) each time reconnect() or a request has stopped
  // waiting for the server, answered or not: a sign of life for a watchdog that does not rely
  // on the loop thread, whose timers bound those waits. Set before use.
  void setProgressHandler(std::function<void()> handler) { progressHandler_ = std::move(handler); }
  // Disconnects and stops the loop thread. Not on the loop thread, without the lock.
  ~Client();
  // Disconnects and joins the loop thread: no handler runs once it returns. The destructor does
  // it too; an owner whose handlers read the owner's pointer to this client closes it first, so
  // that no event lands between that pointer being cleared and the loop stopping.
  void close();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void lock();
  void unlock();
  bool inLoopThread() const;
  pa_context* context() { return context_; }
  // The server it connects to, as given to open() (empty: libpulse's own lookup).
  const std::string& server() const { return server_; }
  // Whether the connection is up.
  bool ready() const;
  // The libpulse error of the last failed request.
  int error() const;
  std::uint32_t clientIndex() const;

  // A connection of its own for one audio stream, on this same loop (so the main-loop lock keeps
  // its callbacks out too), of the same name but without shared memory, waited for at most the
  // request timeout. Lock held, not on the loop thread. Null with error() set when the server
  // cannot be reached. PipeWire's pulse server (0.3.65) hands a record stream that a connection
  // made after another stream of that connection over in bursts up to seconds apart, at
  // 1024-frame cycles and longer; a stream alone on its connection gets its data every cycle.
  pa_context* openStreamConnection();
  // Disconnects and releases a connection openStreamConnection() made, once its streams are
  // released (lock held). On the loop thread, which may be inside one of its callbacks, that
  // happens on the loop's next turn.
  void closeStreamConnection(pa_context* connection);
  // Whether the server's client with this index is one of ours: the main connection or a stream's.
  bool isOwnClient(std::uint32_t index) const;

  // Handlers for the context's state and for subscribed events; set before subscribing.
  void setStateHandler(StateHandler handler) { stateHandler_ = std::move(handler); }
  void setEventHandler(EventHandler handler) { eventHandler_ = std::move(handler); }

  // Wakes every thread waiting in await() or wait().
  void signal();
  // Waits for the next signal (lock held, not on the loop thread).
  void wait();
  // Waits for `op` to finish (or the connection to fail) and releases it. False on failure.
  bool await(pa_operation* op);
  // Waits until `done` holds, woken by signal(), for at most `timeout` (a timer on the loop) or
  // until the connection fails (lock held, not on the loop thread). Whether it held.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Synchronous requests (see the header comment).
  bool subscribe(pa_subscription_mask_t mask);
  std::optional<std::string> defaultSinkName();
  // "PulseAudio (on PipeWire 0.3.65)" on PipeWire's pulse server, "pulseaudio" on PulseAudio.
  std::optional<std::string> serverName();
  // Whether the server is PipeWire's pulse server (its server name says so); nullopt when it did
  // not answer.
  std::optional<bool> isPipeWire();
  std::optional<std::vector<SinkInfo>> sinks();
  std::optional<SinkInfo> sinkByName(const std::string& name);
  std::optional<std::vector<SinkInputInfo>> sinkInputs();
  std::optional<std::vector<SourceOutputInfo>> sourceOutputs();
  // The module's index, or PA_INVALID_INDEX with error() set.
  std::uint32_t loadModule(const std::string& name, const std::string& arguments);
  bool unloadModule(std::uint32_t module);
  // `sink` may be a sink's name or "@DEFAULT_SINK@".
  bool moveSinkInput(std::uint32_t input, const std::string& sink);
  bool suspendSink(const std::string& sink, bool suspend);
  bool muteSinkInput(std::uint32_t input, bool mute);

 private:
  Client() = default;
  static void onState(pa_context* c, void* self);
  static void onEvent(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* self);
  // A timer on the loop that sets `*expired` and wakes the waiters after `timeout` (by default
  // the request timeout); null when there is no timeout. disarm() frees it (lock held).
  pa_time_event* arm(bool* expired);
  pa_time_event* arm(bool* expired, std::chrono::milliseconds timeout);
  void disarm(pa_time_event* timer);
  void dropContext();
  void progressed();
  // A context of this client's name, not connected yet; null when none can be made.
  pa_context* newContext(bool sharedMemory);
  // Connects `c` and waits until it is ready, for at most the request timeout: 0, or the error.
  int connectAndWait(pa_context* c);
  static void closeNow(pa_context* connection);

  std::string server_;
  std::string applicationName_;
  std::chrono::milliseconds timeout_{0};
  bool sharedMemory_ = false;
  std::string applicationId_ = "com.marlo.live";
  std::function<void()> progressHandler_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::vector<pa_context*> streamConnections_;  // open, made by openStreamConnection()
  std::vector<pa_context*> closing_;            // waiting for the loop's next turn to be closed
  int lastError_ = 0;
  bool closed_ = false;
  StateHandler stateHandler_;
  EventHandler eventHandler_;
};

// Holds the main-loop lock for a scope.
class Locked {
 public:
  explicit Locked(Client& c) : c_(c) { c_.lock(); }
  ~Locked() { c_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Client& c_;
};

}  // namespace pulseaudio_backend::detail
