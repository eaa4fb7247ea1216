/*
 * Moves a manual clock from deadline to deadline and waits in real time for the participants to go
 * quiet in between. advance() alternates settleLocked(), which asks participants until none is
 * busy, with fireNext(), which picks the earliest deadline, steps the clock and fires it. Threads
 * in sleepFor() are gathered in one table that takes part like any other participant. The activity
 * counter in the shared core links both sides: reported changes bump it, and the waiting loops
 * read it before they look, so a change made during the look is noticed.
 */
#include "dispatch/virtual_time_driver.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <tuple>

#include "driver_core.h"
#include "worker.h"

namespace dispatch {

namespace detail {

// The threads that sleep on the driver, as one participant. A thread gets a record on its first
// sleep and loses it when it exits. A record is busy while its thread is awake, unless the thread
// is a queue's or an executor's of this driver: that worker answers for it.
class SleeperTable final : public Participant, public std::enable_shared_from_this<SleeperTable> {
 public:
  struct Record {
    std::string name;
    long tid = 0;
    bool asleep = false;
    bool managed = false;   // a worker thread of this driver
    Worker* worker = nullptr;  // while a managed thread sleeps
    Instant deadline{};
    std::condition_variable wake;
  };

  SleeperTable(const ManualClock& clock, std::weak_ptr<DriverCore> core) : clock_(clock), core_(std::move(core)) {}

  void sleep(Duration d);
  void release();
  void forget(Record* record);
  std::size_t asleep() const;

  std::string describe() const override;
  std::optional<Instant> nextDeadline() const override;
  void fire(Instant now) override;
  bool idle() const override;

 private:
  Record& recordForThisThread();
  void changed() {
    if (auto core = core_.lock()) core->changed();
  }

  const ManualClock& clock_;
  const std::weak_ptr<DriverCore> core_;
  mutable std::mutex mutex_;
  // A list, because threads keep pointers to their own records while others are added and removed.
  std::list<Record> records_;
  bool released_ = false;
};

namespace {

// The calling thread's records, one per driver it slept on; dropped from their tables when the
// thread exits.
struct ThreadSleeps {
  std::vector<std::pair<std::weak_ptr<SleeperTable>, SleeperTable::Record*>> records;
  ~ThreadSleeps() {
    for (auto& [table, record] : records)
      if (auto t = table.lock()) t->forget(record);
  }
};
thread_local ThreadSleeps tSleeps;

std::string threadName() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
  return name;
}

}  // namespace

// Needs mutex_ held, since it may add to records_. A thread has one record per table and reuses it
// for each later sleep.
SleeperTable::Record& SleeperTable::recordForThisThread() {
  auto& mine = tSleeps.records;
  std::erase_if(mine, [](const auto& r) { return r.first.expired(); });
  for (auto& [table, record] : mine)
    if (table.lock().get() == this) return *record;
  Record& r = records_.emplace_back();
  r.name = threadName();
  r.tid = static_cast<long>(::gettid());
  mine.emplace_back(weak_from_this(), &r);
  return r;
}

void SleeperTable::sleep(Duration d) {
  if (d.count() < 0) d = Duration::zero();
  Worker* worker = Worker::current();
  std::shared_ptr<DriverCore> core = core_.lock();
  // A worker not enrolled with this driver cannot answer for its thread here, so the thread is
  // treated as an ordinary sleeper.
  if (worker && !worker->enrolledWith(core.get())) worker = nullptr;
  std::unique_lock lock(mutex_);
  // After a release a poll loop gets no delay at all, so yielding gives other threads a chance to
  // run.
  if (released_) {
    lock.unlock();
    std::this_thread::yield();
    return;
  }
  Record& r = recordForThisThread();
  r.deadline = clock_.monotonicNow() + d;
  r.asleep = true;
  r.managed = worker != nullptr;
  r.worker = worker;
  // The worker counts as idle only once the deadline is on record (lock order: table, worker).
  if (worker) worker->setSleeping(true);
  // The lock is dropped while reporting, so fire() may wake this record before the wait starts;
  // the predicate then finds asleep already false and the wait returns at once.
  lock.unlock();
  changed();
  lock.lock();
  r.wake.wait(lock, [&] { return !r.asleep; });
  r.worker = nullptr;
}

// Wakes every sleeper that is due, not just one: with deadlines at 1.2 s, 1.2 s and 1.5 s,
// fire(1.2 s) wakes the first two together.
void SleeperTable::fire(Instant now) {
  std::lock_guard lock(mutex_);
  for (Record& r : records_) {
    if (!r.asleep || r.deadline > now) continue;
    r.asleep = false;
    // Busy again before fire() returns, so the driver waits for what the thread does next.
    if (r.worker) r.worker->setSleeping(false);
    r.wake.notify_one();
  }
}

void SleeperTable::release() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock that sleep() holds from its check until its record is filled, so a thread
    // either sees the flag or is found asleep and woken below.
    released_ = true;
    for (Record& r : records_) {
      if (!r.asleep) continue;
      r.asleep = false;
      if (r.worker) r.worker->setSleeping(false);
      r.wake.notify_one();
    }
  }
  changed();
}

// Runs as a thread exits. If it was awake and unmanaged it was holding up the driver, so its
// removal is reported.
void SleeperTable::forget(Record* record) {
  {
    std::lock_guard lock(mutex_);
    records_.remove_if([record](const Record& r) { return &r == record; });
  }
  changed();
}

std::size_t SleeperTable::asleep() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Record& r : records_) n += r.asleep ? 1 : 0;
  return n;
}

std::optional<Instant> SleeperTable::nextDeadline() const {
  std::lock_guard lock(mutex_);
  std::optional<Instant> earliest;
  for (const Record& r : records_)
    if (r.asleep && (!earliest || r.deadline < *earliest)) earliest = r.deadline;
  return earliest;
}

bool SleeperTable::idle() const {
  std::lock_guard lock(mutex_);
  // Once released, awake threads must not hold up settling, since they will not sleep again.
  if (released_) return true;
  for (const Record& r : records_)
    if (!r.asleep && !r.managed) return false;
  return true;
}

std::string SleeperTable::describe() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const Record& r : records_) {
    if (r.asleep || r.managed) continue;
    if (!out.empty()) out += ", ";
    out += "thread '" + r.name + "' (tid " + std::to_string(r.tid) + ") awake since its last sleep";
  }
  return out.empty() ? "sleeping threads" : out;
}

}  // namespace detail

namespace {
constexpr int kMaxFiresPerInstant = 100'000;

std::string virtualTimeText(Instant t) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6f s", static_cast<double>(t.count()) / 1e9);
  return text;
}
}  // namespace

VirtualTimeDriver::VirtualTimeDriver() : VirtualTimeDriver(Options{}) {}

VirtualTimeDriver::VirtualTimeDriver(Options options)
    : options_(options),
      clock_(options.clock ? options.clock : std::make_shared<ManualClock>()),
      owner_(std::this_thread::get_id()),
      core_(std::make_shared<detail::DriverCore>()) {
  sleepers_ = std::make_shared<detail::SleeperTable>(*clock_, core_);
  sleepersEnrollment_ = enroll(*sleepers_, Rank::sleeper);
}

VirtualTimeDriver::~VirtualTimeDriver() {
  release();
  sleepersEnrollment_.reset();
}

Enrollment VirtualTimeDriver::enroll(Participant& participant, Rank rank) {
  auto entry = std::make_shared<detail::DriverEntry>();
  entry->core = core_;
  entry->participant = &participant;
  entry->rank = rank;
  {
    std::lock_guard lock(core_->registry);
    // Numbered under the registry lock, so ties between equal ranks follow the order of
    // enrollment.
    entry->order = core_->nextOrder++;
    core_->entries.push_back(entry);
  }
  core_->changed();
  return Enrollment(std::move(entry));
}

void VirtualTimeDriver::sleepFor(Duration d) {
  const auto self = std::this_thread::get_id();
  if (self == owner_ && advancingThread_.load(std::memory_order_relaxed) != self) {
    advance(d);  // nobody else would move time for the driving thread
    return;
  }
  const auto table = sleepers_;  // a sleep released by the destructor still ends safely
  table->sleep(d);
}

void VirtualTimeDriver::release() { sleepers_->release(); }

void VirtualTimeDriver::awaitSleepers(std::size_t count) {
  const auto limit = std::chrono::steady_clock::now() + options_.idleGuard;
  for (;;) {
    const std::uint64_t before = core_->activity.load(std::memory_order_acquire);
    const std::size_t asleep = sleepers_->asleep();
    // After release() nothing is asleep, so waiting for a nonzero count then ends in StallError.
    if (asleep >= count) return;
    if (std::chrono::steady_clock::now() >= limit)
      throw StallError("virtual time: " + std::to_string(asleep) + " of " + std::to_string(count) +
                           " threads asleep on the driver after the idle guard",
                       {});
    std::unique_lock l(core_->idleMutex);
    core_->idleCv.wait_until(l, std::min(limit, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                             [&] { return core_->activity.load(std::memory_order_acquire) != before; });
  }
}

void VirtualTimeDriver::settle() {
  std::lock_guard lock(advancing_);
  settleLocked();
}

void VirtualTimeDriver::advance(Duration d) {
  // A worker is busy while its job runs, so waiting for idle from inside that job could not
  // succeed.
  if (auto* w = detail::Worker::current(); w && w->enrolledWith(core_.get()))
    throw std::logic_error("VirtualTimeDriver::advance called from one of its own queues");
  if (d.count() < 0) d = Duration::zero();
  std::lock_guard lock(advancing_);
  advancingThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  struct Clear {
    std::atomic<std::thread::id>& id;
    ~Clear() { id.store(std::thread::id(), std::memory_order_relaxed); }
  } clear{advancingThread_};
  // Fixed before anything runs. From 1 s, advance(250ms) ends at 1.25 s: a timer at 1.1 s that
  // re-arms itself for 100 ms later fires at 1.1 s and 1.2 s, the one for 1.3 s stays pending, and
  // the clock finishes at 1.25 s.
  const Instant end = now() + d;
  settleLocked();
  Instant last = now();
  int firesHere = 0;
  while (fireNext(end)) {
    settleLocked();
    // The count restarts whenever the clock has moved, so only fires at one instant add up; the
    // 100,001st without movement throws.
    if (now() != last) {
      last = now();
      firesHere = 0;
    } else if (++firesHere > kMaxFiresPerInstant) {
      throw StallError("virtual time stalled at " + virtualTimeText(now()) + ": participants keep firing without time moving", {});
    }
  }
  if (end > now()) clock_->advance(end - now());
}

// Fires at most one participant and returns false when none is due by end. Deadlines are read
// afresh on each call because the previous fire may have changed them.
bool VirtualTimeDriver::fireNext(Instant end) {
  struct Pick {
    Instant at;
    Rank rank;
    std::uint64_t order;
    std::shared_ptr<detail::DriverEntry> entry;
  };
  std::optional<Pick> best;
  for (auto& e : core_->snapshot()) {
    detail::DriverCore::callOn(*e, [&](Participant& p) {
      const auto d = p.nextDeadline();
      if (!d || *d > end) return;
      const Pick candidate{*d, e->rank, e->order, e};
      // Compares deadline, then rank, then enrollment: 1.1 s beats 1.2 s whatever the ranks, and
      // with all else equal order 2 beats order 5.
      if (!best || std::tie(candidate.at, candidate.rank, candidate.order) < std::tie(best->at, best->rank, best->order))
        best = candidate;
    });
  }
  if (!best) return false;
  // An overdue deadline does not pull the clock back: one at 1.1 s with the clock at 1.2 s fires
  // with 1.2 s.
  const Instant at = std::max(best->at, now());
  if (at > now()) clock_->advance(at - now());
  // If the participant unenrolled after being picked, callOn skips the fire; returning true still
  // makes the caller settle and pick again.
  detail::DriverCore::callOn(*best->entry, [&](Participant& p) { p.fire(at); });
  return true;
}

void VirtualTimeDriver::settleLocked() {
  const auto limit = std::chrono::steady_clock::now() + options_.idleGuard;
  for (;;) {
    // Read before the first participant is asked. If it is 41 here and a post makes it 42 during
    // the round, an all-idle result is not accepted.
    const std::uint64_t before = core_->activity.load(std::memory_order_acquire);
    std::vector<std::string> busy;
    for (auto& e : core_->snapshot())
      detail::DriverCore::callOn(*e, [&](Participant& p) {
        if (!p.idle()) busy.push_back(p.describe());
      });
    if (busy.empty()) {
      // Idle everywhere, unless something changed while we looked (a post into a queue already
      // checked, by a thread checked later): then look again.
      if (core_->activity.load(std::memory_order_acquire) == before) return;
      continue;
    }
    const auto realNow = std::chrono::steady_clock::now();
    if (realNow >= limit) {
      std::string message = "virtual time stalled at " + virtualTimeText(now()) + ": still busy after " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(options_.idleGuard).count()) +
                            " ms of real time: ";
      for (std::size_t i = 0; i < busy.size(); ++i) message += (i ? "; " : "") + busy[i];
      throw StallError(message, std::move(busy));
    }
    std::unique_lock l(core_->idleMutex);
    // The 5 ms cap gets participants asked again even if one went idle without reporting it, and
    // the minimum keeps the last wait within the guard.
    core_->idleCv.wait_until(l, std::min(limit, realNow + std::chrono::milliseconds(5)),
                             [&] { return core_->activity.load(std::memory_order_acquire) != before; });
  }
}

}  // namespace dispatch
