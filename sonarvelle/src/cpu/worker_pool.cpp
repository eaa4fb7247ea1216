#include "cpu/worker_pool.h"

#include <immintrin.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

namespace sv::cpu {

namespace {
constexpr unsigned kFtzDaz = 0x8040;  // MXCSR flush-to-zero (bit 15) | denormals-are-zero (bit 6)
constexpr std::size_t kWorkerStack = 512 * 1024;
}  // namespace

DenormalsOff::DenormalsOff() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFtzDaz); }
DenormalsOff::~DenormalsOff() { _mm_setcsr(saved_); }

void pauseBriefly(unsigned round) {
  // Spin only briefly, then yield, then sleep 10 µs per poll (workers run with 1 µs timer slack
  // so that this is not ~60 µs). Long spins measured worse: a spinning waiter can hold the core
  // that a just-woken worker of the same unit needs (8 threads on 8 cores plus anything else).
  if (round < 200) {
    _mm_pause();
  } else if (round < 300) {
    sched_yield();
  } else {
    timespec ts{0, 10000};
    nanosleep(&ts, nullptr);
  }
}

unsigned splitGroups(unsigned groups, unsigned workers, std::vector<GroupRange>& ranges) {
  ranges.clear();
  if (workers == 0 || groups == 0) {
    ranges.push_back({0, groups});
    return 1;
  }
  if (groups <= workers) {
    for (unsigned g = 0; g < groups; ++g) ranges.push_back({g, g + 1});
    return groups;
  }
  const unsigned threads = workers + 1, q = groups / threads, r = groups % threads;
  unsigned g = 0;
  for (unsigned i = 0; i < threads; ++i) {
    const unsigned n = q + (i < r ? 1 : 0);
    ranges.push_back({g, g + n});
    g += n;
  }
  return threads;
}

bool CpuWorkerPool::start(unsigned workers, std::size_t scratchFloats) {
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
    if (pthread_create(&w->thread, &attr, &CpuWorkerPool::threadMain, w.get()) == 0) workers_.push_back(std::move(w));
  }
  pthread_attr_destroy(&attr);
  return true;
}

CpuWorkerPool::~CpuWorkerPool() {
  for (auto& w : workers_) {
    std::lock_guard lock(w->mutex);
    w->running = false;
    w->wake.notify_one();
  }
  for (auto& w : workers_) pthread_join(w->thread, nullptr);
}

void* CpuWorkerPool::threadMain(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  w->pool->loop(*w);
  return nullptr;
}

void CpuWorkerPool::loop(Worker& w) {
  _mm_setcsr(_mm_getcsr() | kFtzDaz);  // worker threads are ours: denormals stay off for good
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(w.mutex);
      w.wake.wait(lock, [&] { return !w.running || w.generation != seen; });
      if (!w.running) return;
      seen = w.generation;
    }
    waitUntil([&] { return unitPhase_.load(std::memory_order_acquire) >= 0; });
    for (int phase = 1; phase <= 3; ++phase) {
      fn_(context_, phase, w.c0, w.c1, w.scratch.data());
      w.counter.store(phase, std::memory_order_release);
      if (phase < 3) waitUntil([&] { return unitPhase_.load(std::memory_order_acquire) >= phase; });
    }
  }
}

void CpuWorkerPool::run(PhaseFunction fn, void* context, unsigned groups, float* callerScratch) {
  const unsigned threads = splitGroups(groups, static_cast<unsigned>(workers_.size()), ranges_);
  fn_ = fn;
  context_ = context;
  unitPhase_.store(-1, std::memory_order_relaxed);
  // Workers 0 .. threads - 2 take ranges 1 ..; the mutex orders everything above before the
  // worker's wake-up.
  for (unsigned i = 0; i + 1 < threads; ++i) {
    Worker& w = *workers_[i];
    std::lock_guard lock(w.mutex);
    w.c0 = ranges_[i + 1].first * 8;
    w.c1 = ranges_[i + 1].end * 8;
    w.counter.store(0, std::memory_order_relaxed);
    ++w.generation;
    w.wake.notify_one();
  }
  fn(context, 0, 0, groups * 8, callerScratch);
  unitPhase_.store(0, std::memory_order_release);
  const std::uint32_t c0 = ranges_[0].first * 8, c1 = ranges_[0].end * 8;
  for (int phase = 1; phase <= 3; ++phase) {
    fn(context, phase, c0, c1, callerScratch);
    for (unsigned i = 0; i + 1 < threads; ++i) {
      const Worker& w = *workers_[i];
      waitUntil([&] { return w.counter.load(std::memory_order_acquire) >= phase; });
    }
    if (phase < 3) unitPhase_.store(phase, std::memory_order_release);
  }
}

}  // namespace sv::cpu
