/*
 * Turns messages and finished transactions into JSON reports and delivers them over HTTPS. A
 * capturing thread builds the event and puts it in a memory queue; one worker thread moves the
 * queue into outbox files and posts the oldest file until none is left. Nothing is captured before
 * start() has published `active`. flush() writes the queue out itself and then waits for the
 * worker to empty the outbox, while close() stops the worker and leaves unsent reports on disk for
 * a later run.
 */
#include "crashreporter/reporter.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "crash_handler.h"
#include "crashreporter/crash_handler.h"
#include "event.h"
#include "foundation/files.h"
#include "foundation/process_info.h"
#include "net/retry.h"
#include "net/url.h"
#include "outbox.h"

namespace crashreporter {
namespace {

constexpr std::size_t kMarkersPerStart = 32;
constexpr auto kExitTimeout = std::chrono::seconds(2);

bool sampled(double rate) {
  if (rate >= 1.0) return true;
  // Written as a negation so that NaN counts as 0 too.
  if (!(rate > 0.0)) return false;
  // One engine per thread needs no lock. A rate of 0.25 lets about one call in four through.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine) < rate;
}

}  // namespace

// Owned by shared_ptr because the worker holds a reference of its own, so a detached worker can
// outlive the Reporter.
struct Reporter::State : std::enable_shared_from_this<State> {
  explicit State(Setup s)
      : setup(std::move(s)),
        log(foundation::kSubsystem, "crash-reporter", setup.logSink),
        clock(setup.wallClock != nullptr ? *setup.wallClock : foundation::systemWallClock()) {}

  // Has to stay the first member: `log` and `clock` are initialised from it, and members are built
  // in declaration order.
  const Setup setup;
  const foundation::Logger log;
  // A clock given in Setup is only referred to, so it must outlive this state.
  const foundation::WallClock& clock;

  // Set once by start() before `active` is published, read-only afterwards.
  std::mutex startMutex;
  bool started = false;  // guarded by startMutex
  // Stays true after close(); from then on `closed` makes enqueue() refuse events.
  std::atomic<bool> active{false};
  Options options;
  detail::ReleaseInfo release;
  std::string home;
  std::string url;
  std::optional<std::string> bearer;
  std::unique_ptr<detail::Outbox> outbox;
  std::optional<std::filesystem::path> stateFolder;
  bool ownsCrashHandler = false;
  std::shared_ptr<net::Transport> transport;

  // The shared scope.
  std::mutex scopeMutex;
  Fields tags;
  std::map<std::string, Fields> contexts;
  std::deque<detail::BreadcrumbRecord> breadcrumbs;

  // Queue and worker. `progress` moves whenever the outbox may have changed.
  struct Pending {
    std::string id;
    std::string json;
  };
  // Guards the queue and the plain worker fields below. It is released around file and network
  // work, so a capture does not wait for either. Where both are needed, persistMutex is taken
  // first.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Pending> queue;
  std::uint64_t progress = 0;
  bool closed = false;
  bool markersCollected = false;  // the worker has turned earlier runs' crashes into reports
  bool workerDone = false;
  bool inFlight = false;
  bool waitingToRetry = false;
  std::chrono::steady_clock::time_point retryAt{};
  std::atomic<bool> abortTransfer{false};
  std::thread worker;
  std::mutex persistMutex;  // one writer of queued events at a time, in queue order

  void start(const Options& o);
  void closeAtExit();
  detail::ScopeSnapshot snapshot();
  bool enqueue(std::string id, std::string json);
  void persistPending();
  void run();
  void sendOldest(const std::filesystem::path& file, net::Backoff& backoff);
  bool flush(std::chrono::milliseconds timeout);
  void close(std::chrono::milliseconds timeout);
};


void Reporter::State::start(const Options& o) {
  std::lock_guard lock(startMutex);
  if (started) return;
  // Set before the checks, so there is one attempt per reporter: after a failed start a second
  // call returns here and the reporter stays inactive.
  started = true;
  options = o;
  release = {o.releaseName, o.distribution, o.environment};
  if (setup.home) home = *setup.home;
  else if (auto h = foundation::ProcessInfo::current().homeDirectory()) home = h->string();

  // Returning through this leaves `active` false, so later captures do nothing.
  auto inert = [this, &o](const char* reason) {
    log.error("operation=start state=inert reason=%{public}s endpoint=%{public}s",
              {reason, net::loggableUrl(o.endpoint)});
  };
  const auto endpoint = net::parseUrl(o.endpoint);
  if (!endpoint || endpoint->scheme != "https") return inert("endpoint-not-https");
  if (net::checkUrl(o.endpoint)) return inert("endpoint-not-allowed");
  url = net::withoutUserinfo(o.endpoint).value_or("");
  // The user part of the endpoint becomes the bearer token and is stripped from `url`: "key@"
  // gives "key", "key:part@" gives "key:part".
  if (!endpoint->user.empty())
    bearer = endpoint->password.empty() ? endpoint->user : endpoint->user + ":" + endpoint->password;

  std::string why;
  const auto cacheBase = setup.cacheBase ? setup.cacheBase : foundation::xdgBaseFolder(foundation::XdgBase::cache);
  const auto outboxFolder = cacheBase ? foundation::makePrivateFolder(*cacheBase, "marlo-live/reports", &why)
                                      : std::nullopt;
  if (!outboxFolder) return inert("no-outbox-folder");
  outbox = std::make_unique<detail::Outbox>(*outboxFolder);

  // A failure in this block does not stop the start; reports are still sent without a crash
  // handler. stateFolder is kept even when the handler is not installed, so the worker still
  // collects markers from earlier runs.
  if (o.crashHandler) {
    const auto stateBase = setup.stateBase ? setup.stateBase : foundation::xdgBaseFolder(foundation::XdgBase::state);
    if (stateBase) stateFolder = foundation::makePrivateFolder(*stateBase, "marlo-live", &why);
    if (stateFolder && setup.installCrashHandler) {
      // Whole seconds, since parseMarker() reads `started` as an integer.
      const auto header = markerHeader(o.releaseName, o.distribution, o.environment,
                                       std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count());
      ownsCrashHandler = detail::installCrashHandler(
          {*stateFolder, header, o.reportTerminationSignal, o.reportUncaughtExceptions}, &why);
      if (!ownsCrashHandler)
        log.notice("operation=install-crash-handler state=skipped reason=%{public}s", {why});
    }
  }
  if (ownsCrashHandler) closeAtExit();

  transport = setup.transport ? setup.transport : std::make_shared<net::HttpsClient>();
  // Pairs with the acquire load in isActive(): a thread that sees true also sees the options,
  // release, home, url and outbox set above, which is why they are read without a lock.
  active.store(true, std::memory_order_release);
  // The captured shared_ptr keeps this state alive until run() returns.
  worker = std::thread([self = shared_from_this()] { self->run(); });
}

// A normal exit stops the worker and deletes the marker of the reporter that owns the crash
// handler (there is one per process), so the next start never takes a clean exit for a crash.
void Reporter::State::closeAtExit() {
  // Leaked on purpose: the hook reads them during exit, after static destructors may have run.
  static auto* ownerMutex = new std::mutex;
  // Weak, so the hook does not prolong a reporter's life; if it is already destroyed, there is
  // nothing left to close.
  static auto* owner = new std::weak_ptr<State>();
  static bool registered = false;
  std::lock_guard lock(*ownerMutex);
  *owner = weak_from_this();
  if (registered) return;
  registered = true;
  std::atexit([] {
    std::shared_ptr<State> state;
    {
      std::lock_guard exitLock(*ownerMutex);
      // Only the lookup needs ownerMutex; close() may wait for seconds and runs without it.
      state = owner->lock();
    }
    if (state) state->close(kExitTimeout);
  });
}

detail::ScopeSnapshot Reporter::State::snapshot() {
  // Copies all three parts under one lock, so they belong to the same moment and the slow JSON
  // work can run without it.
  std::lock_guard lock(scopeMutex);
  return {tags, contexts, {breadcrumbs.begin(), breadcrumbs.end()}};
}

// A full queue loses its oldest event: with a limit of 3, the fourth pushes out the first. A limit
// of 0 still holds one. Returns false once close() has begun.
bool Reporter::State::enqueue(std::string id, std::string json) {
  std::lock_guard lock(mutex);
  if (closed) return false;
  while (!queue.empty() && queue.size() >= std::max<std::size_t>(1, setup.maxQueuedEvents)) queue.pop_front();
  queue.push_back({std::move(id), std::move(json)});
  changed.notify_all();
  return true;
}

void Reporter::State::persistPending() {
  // Held from the swap to the last write. Without it the worker and flush() could write their
  // batches interleaved, and file numbers would no longer follow queue order.
  std::lock_guard persist(persistMutex);
  std::deque<Pending> items;
  {
    std::lock_guard lock(mutex);
    // Takes the whole queue at once, so new events can be queued while the files are written.
    items.swap(queue);
  }
  if (items.empty()) return;
  for (const auto& item : items) {
    std::string why;
    // An event that cannot be written is lost after the log line; the rest of the batch still goes
    // on.
    if (!outbox->add(item.id, item.json, options.maxCachedReports, &why))
      log.error("operation=write-report state=failed reason=%{public}s", {why});
  }
  std::lock_guard lock(mutex);
  ++progress;
  changed.notify_all();
}

void Reporter::State::run() {
  // An alternate signal stack belongs to a single thread, so the worker has to call this itself.
  installAlternateSignalStack();
  if (options.crashHandler && stateFolder) {
    // Keeps flush() from writing queued events in between the crash reports.
    std::lock_guard persist(persistMutex);
    detail::collectMarkers(*stateFolder, kMarkersPerStart, [this](const MarkerRecord& marker) {
      const auto id = detail::newEventId();
      std::string why;
      const bool written = outbox->add(id, detail::serialize(detail::fatalEvent(id, clock.now(), marker), home),
                                       options.maxCachedReports, &why);
      if (!written) log.error("operation=write-crash-report state=failed reason=%{public}s", {why});
      return written;
    });
  }

  net::Backoff backoff(setup.initialBackoff);
  std::unique_lock lock(mutex);
  // Set even when there were no markers to look for, because flush() cannot succeed before it.
  markersCollected = true;
  ++progress;
  changed.notify_all();
  while (!closed) {
    if (!queue.empty()) {
      // persistPending() locks `mutex` itself, so calling it with the lock held would deadlock.
      lock.unlock();
      persistPending();
      lock.lock();
      continue;
    }
    if (waitingToRetry) {
      // A new event ends this wait early but leaves waitingToRetry set: the loop writes the event
      // to disk and comes back to wait for the same retryAt. Only reaching that time clears the
      // flag.
      if (changed.wait_until(lock, retryAt, [this] { return closed || !queue.empty(); })) continue;
      waitingToRetry = false;
    }
    // Detects a report that flush() writes while the folder is listed without the lock. If `seen`
    // is 7, the increment below gives 8 and the worker sleeps while it stays 8; a write during the
    // listing makes it 9, so the wait ends at once and the folder is read again.
    const auto seen = progress;
    lock.unlock();
    const auto files = outbox->files();
    lock.lock();
    if (closed) break;
    if (files.empty()) {
      // Tells a waiting flush() to look again, now that the outbox was found empty.
      ++progress;
      changed.notify_all();
      changed.wait(lock, [&] { return closed || !queue.empty() || progress != seen + 1; });
      continue;
    }
    inFlight = true;
    // Clears an abort meant for an earlier transfer. It happens under the lock together with
    // inFlight, so an abort requested from here on is not lost.
    abortTransfer.store(false);
    lock.unlock();
    sendOldest(files.front(), backoff);
    lock.lock();
    inFlight = false;
    ++progress;
    changed.notify_all();
  }
  // Lets close() join without a long wait and tells flush() that nothing more will be sent.
  workerDone = true;
  changed.notify_all();
}

// Handles one file per call. Removing it lets the next one move up; a file that is kept is the
// oldest again on the next round.
void Reporter::State::sendOldest(const std::filesystem::path& file, net::Backoff& backoff) {
  const auto body = foundation::readRegularFile(file, detail::kMaxReportBytes);
  if (!body) {
    // A file that is not found has gone since the listing, for instance pruned by add(), and needs
    // no removal.
    if (body.error != foundation::ReadError::notFound) outbox->remove(file);  // damaged: it can never be sent
    return;
  }
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  request.body = *body.bytes;
  // flush() and close() set this flag from other threads while perform() is running.
  request.abort = &abortTransfer;
  const net::Result result = transport->perform(request);

  switch (net::classify(result)) {
    case net::Disposition::delivered:
      outbox->remove(file);
      backoff.reset();
      if (options.debug) log.info("operation=deliver state=delivered endpoint=%{public}s", {net::loggableUrl(url)});
      return;
    case net::Disposition::drop:
      // Removed although it was not accepted, since otherwise it would stay the oldest file and
      // block the reports behind it.
      outbox->remove(file);
      log.error("operation=deliver state=dropped status=%ld endpoint=%{public}s",
                {result.response->status, net::loggableUrl(url)});
      return;
    case net::Disposition::retry: {
      // The file stays in the outbox. The wait is worked out here, but the waiting is done in
      // run(), where close() can interrupt it.
      const auto wait = backoff.next(result, clock.now());
      const std::string reason =
          result ? "status-" + std::to_string(result.response->status) : net::errorKindName(result.error.kind);
      log.notice("operation=deliver state=retrying reason=%{public}s waitMs=%lld endpoint=%{public}s",
                 {reason, static_cast<long long>(wait.count()), net::loggableUrl(url)});
      std::lock_guard lock(mutex);
      waitingToRetry = true;
      // On the steady clock, so setting the system time does not move the retry.
      retryAt = std::chrono::steady_clock::now() + wait;
      return;
    }
  }
}

// True means the outbox and queue are empty and earlier crashes were collected. That includes
// reports the server refused, as they are removed too.
bool Reporter::State::flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Done on the calling thread, so queued events are written out even with a timeout of 0.
  persistPending();
  std::unique_lock lock(mutex);
  for (;;) {
    // Read before unlocking, so a change made while the folder is listed ends the wait below at
    // once.
    const auto seen = progress;
    lock.unlock();
    const bool empty = outbox->files().empty();
    lock.lock();
    if (empty && queue.empty() && markersCollected) return true;
    if (workerDone) return false;
    // Nothing will be sent before the deadline: the worker waits to retry past it.
    if (!inFlight && waitingToRetry && retryAt >= deadline) return false;
    if (!changed.wait_until(lock, deadline, [&] { return progress != seen; })) {
      // Time is up, so a transfer still running is told to stop.
      if (inFlight) abortTransfer.store(true);
      return false;
    }
  }
}

void Reporter::State::close(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::lock_guard lock(mutex);
    // The first call does the work; a later one, such as the destructor after the exit hook,
    // returns without waiting.
    if (closed) return;
    closed = true;
    if (inFlight) abortTransfer.store(true);
    changed.notify_all();
  }
  // Without a completed start there is no worker to stop and perhaps no outbox to write to.
  if (!active.load(std::memory_order_acquire)) return;
  // enqueue() already refuses new events, so this is the last batch. It is written but not sent in
  // this run.
  persistPending();
  bool done;
  {
    std::unique_lock lock(mutex);
    done = changed.wait_until(lock, deadline, [this] { return workerDone; });
  }
  if (worker.joinable()) {
    if (done) {
      // Only the last lines of run() can be left, so this does not block for long.
      worker.join();
    } else {
      // Still inside a call that the abort has not ended yet: it ends with the process; the
      // thread holds this state alive until then.
      worker.detach();
    }
  }
  // Comes last, so the marker stays in place while the steps above run.
  if (ownsCrashHandler) detail::removeOwnMarker();
}

// Holds the state weakly: an open span does not keep it alive, and finishing after it is gone
// sends nothing. A span destroyed without finish() sends nothing either.
class Reporter::ReporterSpan final : public Span {
 public:
  ReporterSpan(std::weak_ptr<State> state, std::string name, std::string operation, bool send)
      : state_(std::move(state)), name_(std::move(name)), operation_(std::move(operation)), send_(send) {
    if (auto s = state_.lock()) started_ = s->clock.now();
  }
  void finish() noexcept override {
    // The exchange lets one call through, even when two threads finish the span together.
    if (finished_.exchange(true) || !send_) return;
    auto s = state_.lock();
    if (!s) return;
    try {
      const auto id = detail::newEventId();
      // The scope is read at the finish, so tags set while the transaction ran are included.
      s->enqueue(id, detail::serialize(detail::transactionEvent(id, name_, operation_, started_, s->clock.now(),
                                                                s->snapshot(), s->release),
                                       s->home));
    } catch (...) {
    }
  }

 private:
  std::weak_ptr<State> state_;
  std::string name_, operation_;
  bool send_;
  foundation::WallTime started_{};
  std::atomic<bool> finished_{false};
};

Reporter& Reporter::shared() {
  // Never deleted, so it can still be used while static objects are destroyed. Its destructor
  // therefore does not run at exit.
  static Reporter* reporter = new Reporter();
  return *reporter;
}

Reporter::Reporter() : Reporter(Setup{}) {}
Reporter::Reporter(Setup setup) : state_(std::make_shared<State>(std::move(setup))) {}
Reporter::~Reporter() { close(kExitTimeout); }

void Reporter::start(const Options& options) noexcept {
  try {
    state_->start(options);
  } catch (const std::exception& e) {
    state_->log.error("operation=start state=failed reason=%{public}s", {e.what()});
  }
}

void Reporter::setTag(const std::string& key, const std::string& value) noexcept {
  if (!isActive()) return;
  try {
    std::lock_guard lock(state_->scopeMutex);
    state_->tags[key] = value;
  } catch (...) {
  }
}

void Reporter::setContext(const std::string& name, const Fields& values) noexcept {
  if (!isActive()) return;
  try {
    std::lock_guard lock(state_->scopeMutex);
    // Replaces all fields stored under this name; old and new are not merged.
    state_->contexts[name] = values;
  } catch (...) {
  }
}

std::string Reporter::captureMessage(const std::string& message, Level level,
                                     const std::vector<std::string>& fingerprint, const std::string& contextName,
                                     const Fields& context) noexcept {
  // Sampling comes first, so a skipped message costs no stack walk or JSON. An empty id means the
  // event was not queued.
  if (!isActive() || !sampled(state_->options.errorSampleRate)) return {};
  try {
    const auto frames = state_->options.attachStacktrace ? detail::currentStack(1) : std::vector<std::string>{};
    const auto id = detail::newEventId();
    auto json = detail::serialize(detail::messageEvent(id, state_->clock.now(), message, level, fingerprint,
                                                       contextName, context, state_->snapshot(), state_->release,
                                                       frames),
                                  state_->home);
    return state_->enqueue(id, std::move(json)) ? id : std::string();
  } catch (...) {
    return {};
  }
}

void Reporter::addBreadcrumb(Level level, const std::string& category, const std::string& message,
                             const Fields& data) noexcept {
  if (!isActive()) return;
  try {
    detail::BreadcrumbRecord crumb{state_->clock.now(), level, category, message, data};
    std::lock_guard lock(state_->scopeMutex);
    // With a limit of 100 the 101st entry pushes out the first; a limit of 0 keeps none.
    state_->breadcrumbs.push_back(std::move(crumb));
    while (state_->breadcrumbs.size() > state_->options.maxBreadcrumbs) state_->breadcrumbs.pop_front();
  } catch (...) {
  }
}

std::unique_ptr<Span> Reporter::startTransaction(const std::string& name, const std::string& operation) noexcept {
  try {
    // Decided once, here: a span begun while inactive stays silent even if start() follows. The
    // caller still gets a span, and null only after an exception.
    const bool send = isActive() && sampled(state_->options.traceSampleRate);
    return std::make_unique<ReporterSpan>(state_, name, operation, send);
  } catch (...) {
    return nullptr;
  }
}

bool Reporter::flush(std::chrono::milliseconds timeout) noexcept {
  // An inactive reporter has accepted no events, so there is nothing to wait for.
  if (!isActive()) return true;
  try {
    return state_->flush(timeout);
  } catch (...) {
    return false;
  }
}

void Reporter::close(std::chrono::milliseconds timeout) noexcept {
  try {
    state_->close(timeout);
  } catch (...) {
  }
}

bool Reporter::isActive() const noexcept { return state_->active.load(std::memory_order_acquire); }

std::optional<std::filesystem::path> Reporter::outboxFolder() const {
  if (!isActive()) return std::nullopt;
  return state_->outbox->folder();
}

}  // namespace crashreporter
