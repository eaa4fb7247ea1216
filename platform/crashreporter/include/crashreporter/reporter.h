// The real crash and error reporter: events become JSON files in a private outbox and a worker
// thread POSTs them to the endpoint over HttpsClient; fatal crashes are recorded by the crash
// handler (crash_handler.h) and sent at the next start.
//
// Start. Does no network and no waiting. The endpoint must be an https URL (and a loopback one
// in a loopback-only build); otherwise, or when no outbox folder can be made, the reporter
// stays inert, logs one line, and every later call does nothing. Userinfo in the endpoint is
// taken out of the URL and sent as "Authorization: Bearer <userinfo>"; no log line ever shows
// it. The outbox is $XDG_CACHE_HOME/marlo-live/reports/ (0700, checked with lstat), holding at
// most Options::maxCachedReports files (0600, written atomically), oldest dropped first.
//
// Capture. captureMessage() takes the caller's stack, copies the shared scope under a short
// lock, builds and serialises the event on the caller's thread and queues it (at most
// Setup::maxQueuedEvents; the oldest queued event is dropped first). Every event carries the
// release, dist, environment, tags, contexts and the newest breadcrumbs, with the home folder
// written as "~" in every text. It never carries the host name, the user, the arguments or the
// environment.
//
// Delivery. The worker first turns the markers of crashed runs into fatal reports, then sends
// the outbox oldest first, files of earlier runs before new ones. A 2xx answer or any 4xx other
// than 408 and 429 removes the file; errors, 408, 429 and 5xx keep it and wait (net::Backoff:
// 1 s doubling to 60 s, honouring Retry-After) before trying again.
//
// flush(t) returns within t: everything captured before it is in the outbox when it returns;
// it waits for the worker to empty the outbox, and at the deadline aborts the transfer in
// flight, whose file stays for later. It returns early (false) when the worker is waiting to
// retry past the deadline.
//
// close(t) writes what is queued to the outbox, aborts the transfer in flight, and joins the
// worker within t (a worker stuck past t is left to end with the process; it keeps what it
// uses alive). The instance that installed the crash handler also deletes its marker then: a
// clean exit. It registers an atexit hook at start that does the same, so a normal exit is
// never taken for a crash. Later calls do nothing.
//
// Left out: release-health sessions and app-hang detection. Options::sessionTracking and
// Options::appHangTracking are accepted and ignored, like the options marked no-op.
//
// Thread-safe; nothing throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "crashreporter/crash_reporter.h"
#include "foundation/log.h"
#include "foundation/wall_clock.h"
#include "net/https_client.h"

namespace crashreporter {

class Reporter final : public CrashReporter {
 public:
  // Where the reporter meets the machine; the defaults are the real ones.
  struct Setup {
    std::shared_ptr<net::Transport> transport;      // null: an HttpsClient trusting the system's CAs
    std::optional<std::filesystem::path> cacheBase;  // null: the XDG cache folder
    std::optional<std::filesystem::path> stateBase;  // null: the XDG state folder
    std::optional<std::string> home;                 // null: the user's home folder
    const foundation::WallClock* wallClock = nullptr;  // null: the system's
    bool installCrashHandler = true;  // false for in-process test instances; off in sanitizer builds
    std::chrono::milliseconds initialBackoff{1000};
    std::size_t maxQueuedEvents = 100;
    std::shared_ptr<foundation::LogSink> logSink;  // null: the process's sink
  };

  // The process's reporter, never destroyed (its worker is stopped by close() or at exit).
  static Reporter& shared();

  Reporter();
  explicit Reporter(Setup setup);
  ~Reporter() override;  // close(2 s)
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void start(const Options& options) noexcept override;
  void setTag(const std::string& key, const std::string& value) noexcept override;
  void setContext(const std::string& name, const Fields& values) noexcept override;
  std::string captureMessage(const std::string& message, Level level, const std::vector<std::string>& fingerprint,
                             const std::string& contextName, const Fields& context) noexcept override;
  void addBreadcrumb(Level level, const std::string& category, const std::string& message,
                     const Fields& data) noexcept override;
  std::unique_ptr<Span> startTransaction(const std::string& name, const std::string& operation) noexcept override;
  bool flush(std::chrono::milliseconds timeout) noexcept override;

  void close(std::chrono::milliseconds timeout) noexcept;

  // Started with a usable endpoint and outbox.
  bool isActive() const noexcept;
  std::optional<std::filesystem::path> outboxFolder() const;

 private:
  struct State;
  class ReporterSpan;
  std::shared_ptr<State> state_;
};

}  // namespace crashreporter
