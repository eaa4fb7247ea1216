// The product-analytics client: events pass a before-send hook, are queued, batched and POSTed
// over the shared HTTPS client (net::HttpsClient), and wait in a private spool while they cannot
// be sent. The wire format is in event.h, the spool in spool.h.
//
// Life cycle. A client starts opted out and without a configuration: setup(config) gives it a
// host and key and starts its worker; optIn() lets capture() through. close() ends that setup
// (see below); setup() works again afterwards. A setup while one is active is refused.
//
// capture(event, properties) is dropped while opted out, not set up or closed. Otherwise it
// merges, later entries winning: the registered properties, the client's own "$lib",
// "$lib_version", "$is_identified" (false) and "$process_person_profile" (false), then the
// event's own. The before-send hook then runs on the caller's thread, before anything is queued
// or written, so only what it returns ever exists; nothing (or a throw) drops the event. What
// it returns is made encodable (non-finite doubles left out, ill-formed UTF-8 replaced) and
// queued with a new uuid, the anonymous distinct id and the time. The client never makes events
// of its own.
//
// Queue and batches. The queue holds Config::maxQueueSize events; when full, the oldest is
// dropped and counted (droppedEventCount()). The worker sends a batch of at most
// Config::maxBatchSize events when Config::flushAt are queued, every Config::flushInterval while
// any are, and at flush(). Batches kept in the spool go first, oldest first.
//
// Delivery follows net::classify: 2xx delivered; transport errors, 408, 429 and 5xx are retried
// after net::Backoff (Setup::initialBackoff doubling to 60 s, honouring Retry-After) and the
// failed batch is written to the spool meanwhile; any other status drops the batch.
//
// Spool. $XDG_STATE_HOME/marlo-live/analytics/ (Setup::stateBase in tests), made with
// foundation::makePrivateFolder: when the folder fails its check (a symbolic link, another
// user's, open to others), nothing is written anywhere and events stay in memory only. It keeps
// what is unsent: a batch whose send failed, what is queued at flush(), and what is queued when
// shutdown() runs (the shared client runs it at exit). The next client to start sends it.
//
// Never waiting for the network: flush() writes the queue to the spool and wakes the worker;
// close() clears the queue, marks the client closed and sets the abort flag of the transfer in
// flight (whose batch is then dropped, not spooled). optOut() clears the queue and deletes the
// spool's batches; reset() also deletes the registered properties and the anonymous distinct id
// (a new one is made when next needed). Both abort the transfer in flight.
//
// Threads: every method may be called from any thread. One worker thread per setup; a worker
// left behind by close() ends on its own and is joined by the destructor, or by the next setup
// once it has ended. The hook may run on several threads at once and must be pure.
//
// Settings of hosted analytics clients with no counterpart here, so their Config fields only
// record the caller's choice and change nothing: automatic application-lifecycle and screen-view
// events, method swizzling, feature flags (preloading, flag events), person profiles and default
// person properties, automatic error capture. This client makes none of those events.
//
// Secrets: the key travels only in request bodies; logs show the host without userinfo, never a
// key, a body or a property.
//
// Nothing throws but std::bad_alloc, and capture() not even that when the hook throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/event.h"
#include "foundation/log.h"
#include "foundation/uuid.h"
#include "foundation/wall_clock.h"
#include "net/https_client.h"

namespace analytics {

inline constexpr const char* kLibraryName = "marlo-live-analytics";
inline constexpr const char* kLibraryVersion = "1.0.0";

enum class PersonProfiles { never, always, identifiedOnly };

// Given the event's name and its merged properties; returns the properties to keep, or nothing
// to drop the event.
using BeforeSend = std::function<std::optional<Properties>(const std::string& event, const Properties& properties)>;

struct Config {
  std::string apiKey;
  std::string host;  // an https URL; "v1/batch" is appended to its path

  // No counterpart here (see above): recorded only.
  bool captureApplicationLifecycleEvents = false;
  bool captureScreenViews = false;
  bool enableSwizzling = false;
  bool preloadFeatureFlags = false;
  bool sendFeatureFlagEvent = false;
  PersonProfiles personProfiles = PersonProfiles::identifiedOnly;
  bool setDefaultPersonProperties = false;
  bool captureExceptions = false;

  bool debug = false;  // logs one line per batch sent
  BeforeSend beforeSend;

  std::size_t flushAt = 20;
  std::chrono::milliseconds flushInterval{30'000};
  std::size_t maxQueueSize = 1000;
  std::size_t maxBatchSize = 100;  // at most kMaxEventsPerSpoolFile
};

class Client {
 public:
  // Where the client meets the machine; the defaults are the real ones.
  struct Setup {
    // Called on the worker, once per setup: the worker's own transport. Null: an HttpsClient
    // trusting the system's CAs.
    std::function<std::unique_ptr<net::Transport>()> makeTransport;
    std::optional<std::filesystem::path> stateBase;      // null: the XDG state folder
    const foundation::WallClock* wallClock = nullptr;    // null: the system's
    std::shared_ptr<foundation::UuidSource> uuids;       // null: random
    std::chrono::milliseconds initialBackoff{1000};
    std::shared_ptr<foundation::LogSink> logSink;        // null: the process's sink
  };

  // The process's client, never destroyed: an exit hook runs shutdown(2 s) on it.
  static Client& shared();

  Client();
  explicit Client(Setup setup);
  ~Client();  // close(), then joins every worker
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False, and nothing changes, while a setup is active; false (logged) when the host is not an
  // https URL that may be requested here (net::checkUrl).
  bool setup(Config config);
  void optIn();
  void optOut();
  bool isOptedOut() const;
  void reset();
  void close();
  void flush();
  void registerProperties(const Properties& properties);
  void capture(const std::string& event, const Properties& properties = {});

  // At exit: closes like close() but writes the queue, and the batch whose transfer it aborts,
  // to the spool; then waits up to `timeout` for the worker (one stuck past it is left to end
  // with the process).
  void shutdown(std::chrono::milliseconds timeout);

  // Deletes the spool's batches and the anonymous distinct id, whether or not set up.
  void discardStoredEvents();

  // For tests and diagnostics.
  bool isSetUp() const;  // a setup is active (not closed)
  std::size_t queuedEventCount() const;
  std::uint64_t droppedEventCount() const;
  std::optional<std::filesystem::path> spoolFolder() const;  // when the spool is in use
  std::string distinctId() const;                            // "" before one is needed

 private:
  struct Core;
  struct Generation;
  std::shared_ptr<Core> core_;
};

}  // namespace analytics
