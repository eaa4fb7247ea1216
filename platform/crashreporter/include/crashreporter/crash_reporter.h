// The crash and error reporter as the telemetry facade sees it: started once with options, a
// shared scope (tags and named contexts) that every later event carries, message capture with a
// per-event scope, breadcrumbs, transactions and a bounded flush.
//
// Implementations: NoopReporter (nothing leaves the process), RecordingReporter (a thread-safe
// fake for tests) and Reporter (the real one: outbox, HTTPS delivery and the crash handler).
//
// Contract for every implementation:
//   - Every operation may be called from any thread, concurrently, and never throws.
//   - start() takes effect once; later calls change nothing. It does no network and no waiting
//     (the facade holds its lock around it at launch). Calls before start() do nothing.
//   - captureMessage() blocks only for short locks: engine threads call it.
//   - flush() returns within its time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace crashreporter {

enum class Level { debug, info, warning, error, fatal };
// "debug", "info", "warning", "error", "fatal"
const char* levelName(Level level) noexcept;

// Tag values, context entries and breadcrumb data are texts.
using Fields = std::map<std::string, std::string>;

// Every start option the telemetry facade sets. The defaults are the facade's fixed choices;
// the facade fills in the first four from the bundle. Options the Linux build has nothing for
// are accepted, kept and ignored: those are marked "no-op".
struct Options {
  std::string endpoint;  // https URL the reports go to; userinfo in it is the access token
  std::string releaseName;
  std::string distribution;
  std::string environment;
  double errorSampleRate = 1.0;  // share of captured messages kept
  double traceSampleRate = 0.0;  // share of transactions sent; 0 sends none
  bool sendsDefaultPII = false;  // kept false: host, user, arguments and environment are never sent
  bool debug = false;            // log each delivered report
  std::size_t maxBreadcrumbs = 200;
  std::size_t maxCachedReports = 100;  // files kept in the outbox, oldest dropped first
  bool attachStacktrace = true;        // the capturing thread's stack on every message
  bool attachAllThreads = false;       // no-op: only the capturing thread's stack is taken
  bool crashHandler = true;            // fatal signals and uncaught exceptions, sent at next start
  bool reportTerminationSignal = false;  // SIGTERM counts as a crash
  bool reportUncaughtExceptions = true;  // an uncaught C++ exception's type and text
  bool sessionTracking = true;           // left out: no release-health sessions are kept
  bool watchdogTerminationTracking = true;  // no-op
  bool appHangTracking = true;              // left out: no hang detection
  bool automaticBreadcrumbs = false;        // no-op: no automatic breadcrumb sources
  bool diagnosticPayloads = true;           // no-op: no system diagnostic payloads here
  bool attachDiagnosticPayload = false;     // no-op
  bool asyncTaskStacktraces = true;         // no-op
  bool networkBreadcrumbs = false;          // no-op (network instrumentation)
  bool captureFailedRequests = false;       // no-op (network instrumentation)
  bool automaticPerformanceTracing = false;  // no-op
  bool networkTracking = false;              // no-op (network instrumentation)
  bool fileIOTracing = false;                // no-op
  bool coreDataTracing = false;              // no-op
  // Profiling is configured only when the facade's rate is above 0; no-op either way.
  std::optional<float> profileSessionSampleRate;

  bool operator==(const Options&) const = default;
};

// A transaction opened by startTransaction(). The first finish() ends it; later calls do
// nothing. Destroying an unfinished span drops it without finishing.
class Span {
 public:
  virtual ~Span() = default;
  virtual void finish() noexcept = 0;
};

class CrashReporter {
 public:
  virtual ~CrashReporter() = default;

  virtual void start(const Options& options) noexcept = 0;

  // The shared scope. A tag or context set again replaces the previous one.
  virtual void setTag(const std::string& key, const std::string& value) noexcept = 0;
  virtual void setContext(const std::string& name, const Fields& values) noexcept = 0;

  // A message event with its own level, fingerprint and one named context besides the shared
  // scope's. Returns the event's identifier (32 lower-case hex digits), or "" when nothing
  // was captured (not started, sampled out, closed).
  virtual std::string captureMessage(const std::string& message, Level level,
                                     const std::vector<std::string>& fingerprint, const std::string& contextName,
                                     const Fields& context) noexcept = 0;

  // Kept in a ring of Options::maxBreadcrumbs; each event carries the newest ones.
  virtual void addBreadcrumb(Level level, const std::string& category, const std::string& message,
                             const Fields& data) noexcept = 0;

  // Never null; the span of a reporter that was not started does nothing.
  virtual std::unique_ptr<Span> startTransaction(const std::string& name, const std::string& operation) noexcept = 0;

  // Sends what is held, waiting at most `timeout`. True when nothing is left unsent.
  virtual bool flush(std::chrono::milliseconds timeout) noexcept = 0;
};

}  // namespace crashreporter
