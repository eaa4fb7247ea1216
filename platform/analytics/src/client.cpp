/*
 * Runs the client as one mutex-guarded Core shared by callers and workers, with a Generation and a
 * worker thread for each setup. capture() adds an event to the Generation's queue; Core::run()
 * takes batches from the spool first and then from the queue, and sends them with the lock
 * released. Both note dataEpoch before they let go of the lock and compare it afterwards, so
 * events caught up in an optOut(), reset() or close() are not put back. Members ending in Locked
 * expect the caller to hold Core::mutex.
 */
#include "analytics/client.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/spool.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "net/retry.h"
#include "net/url.h"

namespace analytics {
namespace {

constexpr auto kExitTimeout = std::chrono::seconds(2);
// Used both to open the spool folder and, in discardStoredEvents(), to test whether it exists, so
// the two look in the same place.
constexpr const char* kSpoolRelativePath = "marlo-live/analytics";

// The wire format promises lower-case ids, so the hex letters A to F are folded here: "9E1F"
// becomes "9e1f". Digits and hyphens pass through.
std::string lowercaseUuid(const foundation::Uuid& id) {
  auto text = id.string();
  for (auto& c : text)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// One setup: its configuration, queue and worker. Everything but `config`, `url` and `abort`
// is guarded by Core::mutex.
struct Client::Generation {
  Generation(Config c, std::string u) : config(std::move(c)), url(std::move(u)) {}
  const Config config;
  const std::string url;  // the host with "v1/batch" appended

  // Oldest event at the front: overflow drops from there and batches are cut from there.
  std::deque<Event> queue;
  // Never goes back to false; a later setup() makes a new Generation instead, so a worker that
  // sees it set can end for good.
  bool closed = false;
  bool persistAtStop = false;   // shutdown(): what is unsent goes to the spool
  bool flushRequested = false;  // cleared once the worker finds nothing left to send
  std::uint64_t flushes = 0;    // counts flush() calls, so the worker sees one that spooled
                                // events while it was reading the spool unlocked
  bool workerDone = false;
  // Atomic because the transfer in flight reads it through Request::abort without holding the
  // mutex.
  std::atomic<bool> abort{false};
};

struct Client::Core {
  explicit Core(Setup s)
      : setup(std::move(s)),
        log(foundation::kSubsystem, "analytics", setup.logSink),
        clock(setup.wallClock != nullptr ? *setup.wallClock : foundation::systemWallClock()),
        uuids(setup.uuids ? setup.uuids : std::make_shared<foundation::RandomUuidSource>()) {}

  // Declared first because the members below are initialised from it, in declaration order.
  const Setup setup;
  const foundation::Logger log;
  // A reference, so a clock passed in Setup must outlive this Core, which a running worker keeps
  // alive too.
  const foundation::WallClock& clock;
  const std::shared_ptr<foundation::UuidSource> uuids;

  // Lock order: mutex, then the spool's own lock. The worker never holds `mutex` across a
  // transfer or a spool call.
  std::mutex mutex;
  // Shared by the workers and shutdown(), which wait for different things; hence notify_all and a
  // predicate on each wait.
  std::condition_variable changed;
  bool optedOut = true;
  Properties registered;
  std::string distinctId;
  bool distinctIdFileAllowed = true;  // false after reset(): the old id never comes back
  // Moves on at optOut(), reset() and close(): a batch taken from the queue before that never
  // goes back into it.
  std::uint64_t dataEpoch = 0;
  std::uint64_t dropped = 0;
  // Still points to the last Generation after close(), so callers test `closed` as well as null.
  std::shared_ptr<Generation> current;
  struct Worker {
    std::shared_ptr<Generation> generation;
    std::thread thread;
  };
  // Can hold more than one entry while a worker from a closed setup is still ending.
  std::vector<Worker> workers;
  std::shared_ptr<Spool> spool;  // null while no private folder could be had: memory only
  bool spoolRefusalLogged = false;

  std::shared_ptr<Spool> spoolLocked();
  const std::string& distinctIdLocked();
  void clearStoredLocked(bool forgetDistinctId);
  void run(const std::shared_ptr<Generation>& gen);
  void keepUnsent(const std::shared_ptr<Generation>& gen, std::vector<Event> batch, std::uint64_t dataEpochTaken,
                  std::uint64_t spoolEpochTaken, std::unique_lock<std::mutex>& lock);
};

// Opens the spool on first need and keeps it. A refusal is not remembered, so a later call tries
// again, but it is logged only once.
std::shared_ptr<Spool> Client::Core::spoolLocked() {
  if (spool) return spool;
  const auto base = setup.stateBase ? setup.stateBase : foundation::xdgBaseFolder(foundation::XdgBase::state);
  std::string why = "no state folder";
  const auto folder = base ? foundation::makePrivateFolder(*base, kSpoolRelativePath, &why) : std::nullopt;
  if (!folder) {
    if (!spoolRefusalLogged) log.error("operation=open-spool state=memory-only reason=%{public}s", {why});
    spoolRefusalLogged = true;
    return nullptr;
  }
  spool = std::make_shared<Spool>(*folder);
  return spool;
}

// Looks in memory, then in the file, and only then makes a new id and stores it for the next
// client. The returned reference is into Core, so copy it before the lock is released.
const std::string& Client::Core::distinctIdLocked() {
  if (!distinctId.empty()) return distinctId;
  const auto s = spoolLocked();
  if (s && distinctIdFileAllowed) {
    if (auto stored = s->readDistinctId()) distinctId = *stored;
  }
  if (distinctId.empty()) {
    distinctId = lowercaseUuid(uuids->next());
    if (s) s->writeDistinctId(distinctId);
  }
  return distinctId;
}

void Client::Core::clearStoredLocked(bool forgetDistinctId) {
  const auto s = spoolLocked();
  if (forgetDistinctId) {
    distinctId.clear();
    // Even if deleting the file fails, the forgotten id is not read back by this client.
    distinctIdFileAllowed = false;
    if (s) s->removeDistinctId();
  }
  // Besides deleting the batches this starts a new spool epoch, so a worker's later add() with the
  // epoch it noted before is refused.
  if (s) s->clear();
}

// What a failed batch becomes: a spool file, or (memory only) the head of the queue again.
// Dropped when the data it belongs to was discarded meanwhile, or the setup was closed.
void Client::Core::keepUnsent(const std::shared_ptr<Generation>& gen, std::vector<Event> batch,
                              std::uint64_t dataEpochTaken, std::uint64_t spoolEpochTaken,
                              std::unique_lock<std::mutex>& lock) {
  if (gen->closed && !gen->persistAtStop) return;
  // The events were taken before an opt-out or a reset, so writing them back would undo the
  // discarding.
  if (dataEpochTaken != dataEpoch) return;
  if (spool) {
    const auto s = spool;
    lock.unlock();
    std::string why;
    // A stale epoch means the spool was cleared while the lock was released; the batch is meant to
    // vanish then, so it is not logged as a failure.
    if (!s->add(batch, spoolEpochTaken, &why) && why != "stale epoch")
      log.error("operation=spool state=failed reason=%{public}s", {why});
    lock.lock();
    return;
  }
  if (gen->closed) return;
  // Back at the head, since these events are older than those queued since. Overflow is then
  // trimmed from the same end: with a limit of 1000, 950 queued and 100 returned make 1050, and
  // the 50 dropped are the oldest of the returned batch.
  gen->queue.insert(gen->queue.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  while (gen->queue.size() > std::max<std::size_t>(1, gen->config.maxQueueSize)) {
    gen->queue.pop_front();
    ++dropped;
  }
}

void Client::Core::run(const std::shared_ptr<Generation>& gen) {
  const auto transport =
      setup.makeTransport ? setup.makeTransport() : std::unique_ptr<net::Transport>(new net::HttpsClient());
  const auto& cfg = gen->config;
  net::Backoff backoff(setup.initialBackoff);
  bool waitingToRetry = false;
  std::chrono::steady_clock::time_point retryAt{};
  auto nextTick = std::chrono::steady_clock::now() + cfg.flushInterval;

  std::unique_lock lock(mutex);
  while (!gen->closed && transport) {
    if (waitingToRetry) {
      // Only closing ends this wait early; a flush() or a full queue does not shorten the
      // back-off.
      changed.wait_until(lock, retryAt, [&] { return gen->closed; });
      waitingToRetry = false;
      continue;
    }

    // Batches kept in the spool go first, oldest first.
    const std::uint64_t flushesBeforeClaim = gen->flushes;
    std::optional<Spool::Batch> stored;
    if (const auto s = spool) {
      lock.unlock();
      stored = s->claimOldest(clock.now());
      lock.lock();
      if (gen->closed) {
        if (stored) s->release(stored->file);
        break;
      }
    }

    std::vector<Event> batch;
    std::uint64_t dataEpochTaken = dataEpoch;
    std::uint64_t spoolEpochTaken = spool ? spool->epoch() : 0;
    if (stored) {
      batch = stored->events;
    } else {
      const auto now = std::chrono::steady_clock::now();
      // A queue is sent when it is long enough, when a flush asked for it, or when the interval
      // has passed. The flush request stays set until the queue is empty, so 250 events held in
      // memory go out as 100, 100 and 50 without waiting for a tick in between.
      const bool due = gen->queue.size() >= std::max<std::size_t>(1, cfg.flushAt) || gen->flushRequested ||
                       now >= nextTick;
      if (gen->queue.empty() || !due) {
        // A flush that moved the queue into the spool after the claim above found it empty:
        // look again rather than clear its request and sleep until the next tick.
        if (gen->flushes != flushesBeforeClaim) continue;
        if (gen->queue.empty()) gen->flushRequested = false;
        // Reached with the tick passed only when the queue is empty. Without moving the tick on,
        // the wait below would return at once and the loop would spin.
        if (now >= nextTick) nextTick = now + cfg.flushInterval;
        changed.wait_until(lock, nextTick, [&] {
          return gen->closed || gen->flushRequested || gen->queue.size() >= std::max<std::size_t>(1, cfg.flushAt);
        });
        continue;
      }
      // Clamped so that a failed batch fits into one spool file: a maxBatchSize of 0 acts as 1,
      // and 500 acts as 100.
      const auto n = std::min(gen->queue.size(), std::clamp<std::size_t>(cfg.maxBatchSize, 1, kMaxEventsPerSpoolFile));
      batch.assign(std::make_move_iterator(gen->queue.begin()),
                   std::make_move_iterator(gen->queue.begin() + static_cast<std::ptrdiff_t>(n)));
      gen->queue.erase(gen->queue.begin(), gen->queue.begin() + static_cast<std::ptrdiff_t>(n));
      // The interval restarts with each batch taken from the queue, so events left behind may wait
      // a full interval more unless another trigger fires.
      nextTick = now + cfg.flushInterval;
    }

    net::Request request;
    request.method = "POST";
    request.url = gen->url;
    request.headers = {{"Content-Type", "application/json"}};
    request.abort = &gen->abort;
    // Clears an abort left by an earlier optOut() or reset(). It cannot erase one from close() or
    // shutdown(): `closed` was seen false and the lock has been held since.
    gen->abort.store(false);
    const auto s = spool;  // read under the lock: another thread may install it
    lock.unlock();
    request.body = encodeBatch(cfg.apiKey, clock.now(), batch);
    const net::Result result = transport->perform(request);
    const auto disposition = net::classify(result);

    switch (disposition) {
      case net::Disposition::delivered:
        if (stored) s->remove(stored->file);
        backoff.reset();
        if (cfg.debug)
          log.info("operation=send-batch state=delivered events=%lu host=%{public}s",
                   {batch.size(), net::loggableUrl(gen->url)});
        lock.lock();
        break;
      case net::Disposition::drop:
        if (stored) s->remove(stored->file);
        log.error("operation=send-batch state=dropped status=%ld events=%lu host=%{public}s",
                  {result.response->status, batch.size(), net::loggableUrl(gen->url)});
        lock.lock();
        break;
      case net::Disposition::retry: {
        const auto wait = backoff.next(result, clock.now());
        const std::string reason =
            result ? "status-" + std::to_string(result.response->status) : net::errorKindName(result.error.kind);
        // The file is still on disk, so giving up the claim is enough; after the back-off it can
        // be claimed again.
        if (stored) s->release(stored->file);
        lock.lock();
        if (!stored) keepUnsent(gen, std::move(batch), dataEpochTaken, spoolEpochTaken, lock);
        // Tested again because keepUnsent() may have released the lock, and the setup may have
        // been closed meanwhile.
        if (!gen->closed) {
          log.notice("operation=send-batch state=retrying reason=%{public}s waitMs=%lld host=%{public}s",
                     {reason, static_cast<long long>(wait.count()), net::loggableUrl(gen->url)});
          waitingToRetry = true;
          retryAt = std::chrono::steady_clock::now() + wait;
        }
        break;
      }
    }
  }
  // Set under the lock as the worker's last change to shared state; setup() and shutdown() take it
  // as the sign that a join will be short.
  gen->workerDone = true;
  changed.notify_all();
}

Client& Client::shared() {
  // The exit hook is registered inside the initialiser, so it is registered once, and the pointer
  // is set by the time it runs.
  static Client* client = [] {
    auto* c = new Client();
    std::atexit([] { Client::shared().shutdown(kExitTimeout); });
    return c;
  }();
  return *client;
}

Client::Client() : Client(Setup{}) {}
Client::Client(Setup setup) : core_(std::make_shared<Core>(std::move(setup))) {}

Client::~Client() {
  close();
  // The threads are moved out and joined without the lock, because a worker needs the mutex to
  // finish.
  std::vector<Core::Worker> workers;
  {
    std::lock_guard lock(core_->mutex);
    workers.swap(core_->workers);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

bool Client::setup(Config config) {
  const auto url = net::appendingPath(config.host, "v1/batch");
  if (!url || net::checkUrl(*url)) {
    core_->log.error("operation=setup state=refused reason=%{public}s host=%{public}s",
                     {url ? *net::checkUrl(*url) : std::string("not an absolute URL"), net::loggableUrl(config.host)});
    return false;
  }
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->current && !core_->current->closed) return false;
    // Workers of earlier setups that have ended are joined now; one still ending stays listed.
    for (auto it = core_->workers.begin(); it != core_->workers.end();) {
      if (it->generation->workerDone) {
        finished.push_back(std::move(it->thread));
        it = core_->workers.erase(it);
      } else {
        ++it;
      }
    }
    auto gen = std::make_shared<Generation>(std::move(config), *url);
    core_->current = gen;
    // The worker, flush() and shutdown() only read `spool` and never open it, so it is opened
    // here, before the worker starts.
    core_->spoolLocked();
    core_->distinctIdLocked();
    // The thread holds its own references to Core and Generation, so both outlive the Client if
    // shutdown() detaches it.
    core_->workers.push_back({gen, std::thread([core = core_, gen] { core->run(gen); })});
  }
  for (auto& t : finished) t.join();
  return true;
}

void Client::optIn() {
  std::lock_guard lock(core_->mutex);
  core_->optedOut = false;
}

void Client::optOut() {
  std::lock_guard lock(core_->mutex);
  core_->optedOut = true;
  // Also stops a capture() that is in its hook right now: it noted epoch 4, finds 5 and drops its
  // event, even if optIn() has been called in between.
  ++core_->dataEpoch;
  if (const auto& gen = core_->current) {
    gen->queue.clear();
    gen->abort.store(true);
  }
  core_->clearStoredLocked(false);
}

bool Client::isOptedOut() const {
  std::lock_guard lock(core_->mutex);
  return core_->optedOut;
}

// Leaves the opt-in state and the setup as they are; the next capture() makes a new distinct id.
void Client::reset() {
  std::lock_guard lock(core_->mutex);
  ++core_->dataEpoch;
  core_->registered.clear();
  if (const auto& gen = core_->current) {
    gen->queue.clear();
    gen->abort.store(true);
  }
  core_->clearStoredLocked(true);
}

void Client::close() {
  std::lock_guard lock(core_->mutex);
  const auto& gen = core_->current;
  if (!gen || gen->closed) return;
  gen->closed = true;
  ++core_->dataEpoch;
  gen->queue.clear();
  gen->abort.store(true);
  core_->changed.notify_all();
}

void Client::flush() {
  std::lock_guard lock(core_->mutex);
  const auto& gen = core_->current;
  if (!gen || gen->closed) return;
  if (!gen->queue.empty()) {
    if (const auto s = core_->spool) {
      std::vector<Event> events(std::make_move_iterator(gen->queue.begin()), std::make_move_iterator(gen->queue.end()));
      std::string why;
      // The write happens under the mutex, so the worker cannot take these events from the queue
      // while they are being written to the spool.
      if (s->add(events, s->epoch(), &why)) {
        gen->queue.clear();
      } else {
        // The events stay queued and go out from memory.
        core_->log.error("operation=spool state=failed reason=%{public}s", {why});
        gen->queue.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
      }
    }
  }
  gen->flushRequested = true;
  ++gen->flushes;
  core_->changed.notify_all();
}

void Client::registerProperties(const Properties& properties) {
  std::lock_guard lock(core_->mutex);
  for (const auto& [key, value] : properties) core_->registered.insert_or_assign(key, value);
}

void Client::capture(const std::string& event, const Properties& properties) {
  try {
    std::shared_ptr<Generation> gen;
    Properties merged;
    std::string distinct;
    std::uint64_t epoch = 0;
    {
      // The first of two locked parts: state is copied here and the lock released, so a slow hook
      // does not hold up other threads.
      std::lock_guard lock(core_->mutex);
      if (core_->optedOut || !core_->current || core_->current->closed) return;
      gen = core_->current;
      merged = core_->registered;
      epoch = core_->dataEpoch;
      distinct = core_->distinctIdLocked();
    }
    merged.insert_or_assign("$lib", std::string(kLibraryName));
    merged.insert_or_assign("$lib_version", std::string(kLibraryVersion));
    merged.insert_or_assign("$is_identified", false);
    merged.insert_or_assign("$process_person_profile", false);
    // Merged last, so an event's own "$lib" replaces the client's.
    for (const auto& [key, value] : properties) merged.insert_or_assign(key, value);

    std::optional<Properties> kept;
    if (gen->config.beforeSend) {
      kept = gen->config.beforeSend(event, merged);
    } else {
      kept = std::move(merged);
    }
    if (!kept) return;

    Event e;
    e.uuid = lowercaseUuid(core_->uuids->next());
    e.name = foundation::isValidUtf8(event) ? event : foundation::replacingInvalidUtf8(event);
    e.distinctId = std::move(distinct);
    // Cut to the precision the JSON keeps, so an event read back from the spool has the same time.
    e.timestamp = std::chrono::floor<std::chrono::milliseconds>(core_->clock.now());
    e.properties = normalized(*kept);

    std::lock_guard lock(core_->mutex);
    // The state may have changed while the hook ran; an event belonging to an ended setup or to
    // discarded data is dropped.
    if (core_->optedOut || core_->current != gen || gen->closed || core_->dataEpoch != epoch) return;
    gen->queue.push_back(std::move(e));
    while (gen->queue.size() > std::max<std::size_t>(1, gen->config.maxQueueSize)) {
      gen->queue.pop_front();
      ++core_->dropped;
    }
    // Below the threshold no wake-up is needed: the worker's timed wait finds the event at the
    // next tick.
    if (gen->queue.size() >= std::max<std::size_t>(1, gen->config.flushAt)) core_->changed.notify_all();
  } catch (...) {
    // A throwing hook, or no memory: the event is dropped.
  }
}

void Client::shutdown(std::chrono::milliseconds timeout) {
  // Fixed before the lock is taken, so time spent waiting for the mutex counts against the
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(core_->mutex);
    if (const auto& gen = core_->current; gen && !gen->closed) {
      gen->closed = true;
      // Unlike close(), dataEpoch is left alone here: keepUnsent() must still accept the batch
      // whose transfer is aborted.
      gen->persistAtStop = true;
      gen->abort.store(true);
      if (!gen->queue.empty() && core_->spool) {
        std::vector<Event> events(std::make_move_iterator(gen->queue.begin()),
                                  std::make_move_iterator(gen->queue.end()));
        core_->spool->add(events, core_->spool->epoch());
      }
      gen->queue.clear();
      core_->changed.notify_all();
    }
    // Waits for the workers of earlier, closed setups too, not just the current one.
    core_->changed.wait_until(lock, deadline, [&] {
      return std::all_of(core_->workers.begin(), core_->workers.end(),
                         [](const Core::Worker& w) { return w.generation->workerDone; });
    });
    for (auto& w : core_->workers) {
      if (w.generation->workerDone) {
        ended.push_back(std::move(w.thread));
      } else if (w.thread.joinable()) {
        // Still inside a transfer the abort has not ended: it ends with the process, keeping
        // what it uses alive.
        w.thread.detach();
      }
    }
    // Emptied so that the destructor does not meet these threads again.
    core_->workers.clear();
  }
  for (auto& t : ended)
    if (t.joinable()) t.join();
}

void Client::discardStoredEvents() {
  std::lock_guard lock(core_->mutex);
  if (!core_->spool) {
    // Nothing was ever stored where no folder exists; do not make one for a switched-off feature.
    const auto base =
        core_->setup.stateBase ? core_->setup.stateBase : foundation::xdgBaseFolder(foundation::XdgBase::state);
    std::error_code ec;
    // symlink_status does not follow a link, so even a dangling one counts as present and is left
    // to the folder check in spoolLocked().
    if (!base || !std::filesystem::exists(std::filesystem::symlink_status(*base / kSpoolRelativePath, ec))) return;
  }
  core_->clearStoredLocked(true);
}

bool Client::isSetUp() const {
  std::lock_guard lock(core_->mutex);
  return core_->current && !core_->current->closed;
}

// Leaves out the batch being sent and whatever is in the spool.
std::size_t Client::queuedEventCount() const {
  std::lock_guard lock(core_->mutex);
  return core_->current ? core_->current->queue.size() : 0;
}

// Counts only events pushed out of a full queue, not those discarded by an opt-out or refused by
// the host.
std::uint64_t Client::droppedEventCount() const {
  std::lock_guard lock(core_->mutex);
  return core_->dropped;
}

std::optional<std::filesystem::path> Client::spoolFolder() const {
  std::lock_guard lock(core_->mutex);
  if (!core_->spool) return std::nullopt;
  return core_->spool->folder();
}

std::string Client::distinctId() const {
  std::lock_guard lock(core_->mutex);
  return core_->distinctId;
}

}  // namespace analytics
