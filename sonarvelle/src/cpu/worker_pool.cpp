#include "cpu/worker_pool.h"

#include <immintrin.h>
#include <sched.h>

#include <chrono>

namespace sv::cpu {

namespace {
constexpr unsigned kFtzDaz = 0x8040;  // MXCSR flush-to-zero (bit 15) | denormals-are-zero (bit 6)
constexpr std::size_t kWorkerStack = 256 * 1024;
// How long an idle worker spins before it sleeps. Within a network run the next job follows in
// microseconds; between runs (a chunk every few or many milliseconds) the worker sleeps, and the
// caller starts each job without it. Longer spins only take the core from other processes on a
// shared machine.
constexpr auto kSpin = std::chrono::microseconds(100);
// How long the caller pauses between polls before it yields its core instead.
constexpr auto kCallerPause = std::chrono::microseconds(50);

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
bool open(std::uint64_t seq) { return seq & 1; }
}  // namespace

DenormalsOff::DenormalsOff() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFtzDaz); }
DenormalsOff::~DenormalsOff() { _mm_setcsr(saved_); }

bool CpuWorkerPool::start(unsigned workers, std::size_t scratchFloats) {
  if (!callerScratch_.allocate(scratchFloats)) return false;
  std::vector<std::unique_ptr<Worker>> made;
  for (unsigned i = 0; i < workers; ++i) {
    auto w = std::make_unique<Worker>();
    w->pool = this;
    if (!w->scratch.allocate(scratchFloats)) return false;
    made.push_back(std::move(w));
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  for (auto& w : made) {
    w->index = static_cast<unsigned>(workers_.size()) + 1;
    if (pthread_create(&w->thread, &attr, &CpuWorkerPool::threadMain, w.get()) == 0) workers_.push_back(std::move(w));
  }
  pthread_attr_destroy(&attr);
  return true;
}

CpuWorkerPool::~CpuWorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  for (auto& w : workers_) pthread_join(w->thread, nullptr);
}

void* CpuWorkerPool::threadMain(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  w->pool->loop(*w);
  return nullptr;
}

// Returns the sequence number of a job opened after `seen`, or 0 when the pool stops.
std::uint64_t CpuWorkerPool::waitForJob(std::uint64_t seen) {
  auto fresh = [&](std::uint64_t s) { return s != seen && open(s); };
  const auto until = now() + kSpin;
  for (unsigned round = 1;; ++round) {
    const std::uint64_t s = seq_.load(std::memory_order_acquire);
    if (fresh(s)) return s;
    if (stop_.load(std::memory_order_relaxed)) return 0;
    _mm_pause();
    if (round % 64 == 0 && now() > until) break;
  }
  std::unique_lock lock(mutex_);
  sleepers_.fetch_add(1);  // seq_cst: ordered against the caller's opening of a job (see run)
  std::uint64_t s;
  while (!fresh(s = seq_.load()) && !stop_.load()) wake_.wait(lock);
  sleepers_.fetch_sub(1);
  return stop_.load() ? 0 : s;
}

void CpuWorkerPool::claim(unsigned thread) {
  // The finished chunks are counted once at the end: `done_` is polled by the caller, and one
  // increment per chunk would pull its cache line from the caller's core every time.
  unsigned finished = 0;
  for (unsigned c; (c = next_.fetch_add(1, std::memory_order_relaxed)) < chunks_; ++finished) job_(context_, c, thread);
  if (finished) done_.fetch_add(finished, std::memory_order_release);
}

void CpuWorkerPool::loop(Worker& w) {
  _mm_setcsr(_mm_getcsr() | kFtzDaz);  // worker threads are ours: denormals stay off for good
  std::uint64_t seen = 0;
  while (const std::uint64_t s = waitForJob(seen)) {
    seen = s;
    active_.fetch_add(1);  // seq_cst, then the re-check: the caller may have closed the job
    if (seq_.load() == s) claim(w.index);
    active_.fetch_sub(1, std::memory_order_release);
  }
}

void CpuWorkerPool::run(Job job, void* context, unsigned chunks) {
  if (chunks == 0) return;
  if (workers_.empty() || chunks == 1) {
    for (unsigned c = 0; c < chunks; ++c) job(context, c, 0);
    return;
  }
  job_ = job;
  context_ = context;
  chunks_ = chunks;
  next_.store(0, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  seq_.fetch_add(1);  // odd, seq_cst: publishes the job (release) and orders the sleeper check
  if (sleepers_.load() > 0) {
    { std::lock_guard lock(mutex_); }  // a worker between its check and its wait holds the mutex
    wake_.notify_all();
  }
  claim(0);
  const auto until = now() + kCallerPause;
  auto wait = [&](auto done) {
    for (unsigned round = 1; !done(); ++round) {
      if (round < 64 || now() < until) _mm_pause();
      else sched_yield();
    }
  };
  wait([&] { return done_.load(std::memory_order_acquire) == chunks; });
  seq_.fetch_add(1);  // even, seq_cst: closed; a worker that enters now leaves at once
  wait([&] { return active_.load() == 0; });
}

}  // namespace sv::cpu
