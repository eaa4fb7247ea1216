#include "cpu/worker_pool.h"

#include <immintrin.h>
#include <sched.h>

#include <chrono>

namespace sv::cpu {

namespace {
constexpr unsigned kFtzDaz = 0x8040;  // MXCSR flush-to-zero (bit 15) | denormals-are-zero (bit 6)
constexpr std::size_t kWorkerStack = 256 * 1024;
// How long an idle worker spins before it sleeps. Within a network run the next job follows in
// microseconds; between runs (a chunk every few or many milliseconds) the worker sleeps and its
// wake-up (tens of microseconds) overlaps the caller's first share. Longer spins only take the
// core from other processes on a shared machine.
constexpr auto kSpin = std::chrono::microseconds(300);
// How long the caller pauses between polls of `pending` before it yields its core instead.
constexpr auto kCallerPause = std::chrono::microseconds(50);

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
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

bool CpuWorkerPool::waitForJob(std::uint64_t seen) {
  const auto until = now() + kSpin;
  for (unsigned round = 1;; ++round) {
    if (seq_.load(std::memory_order_acquire) != seen) return true;
    if (stop_.load(std::memory_order_relaxed)) return false;
    _mm_pause();
    if (round % 64 == 0 && now() > until) break;
  }
  std::unique_lock lock(mutex_);
  sleepers_.fetch_add(1);  // seq_cst: ordered against the caller's bump of seq_ (see the header)
  while (seq_.load() == seen && !stop_.load()) wake_.wait(lock);
  sleepers_.fetch_sub(1);
  return !stop_.load();
}

void CpuWorkerPool::loop(Worker& w) {
  _mm_setcsr(_mm_getcsr() | kFtzDaz);  // worker threads are ours: denormals stay off for good
  std::uint64_t seen = 0;
  while (waitForJob(seen)) {
    seen = seq_.load(std::memory_order_acquire);
    job_(context_, w.index, count_);
    pending_.fetch_sub(1, std::memory_order_release);
  }
}

void CpuWorkerPool::run(Job job, void* context) {
  const unsigned n = threads();
  if (n > 1) {
    job_ = job;
    context_ = context;
    count_ = n;
    pending_.store(n - 1, std::memory_order_relaxed);
    seq_.fetch_add(1);  // seq_cst: publishes the job (release) and orders the sleeper check below
    if (sleepers_.load() > 0) {
      { std::lock_guard lock(mutex_); }  // a worker between its check and its wait holds the mutex
      wake_.notify_all();
    }
  }
  job(context, 0, n);
  if (n == 1) return;
  const auto until = now() + kCallerPause;
  for (unsigned round = 1; pending_.load(std::memory_order_acquire) != 0; ++round) {
    if (round < 64 || now() < until) _mm_pause();
    else sched_yield();
  }
}

}  // namespace sv::cpu
