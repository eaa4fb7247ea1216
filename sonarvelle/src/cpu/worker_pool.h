// CpuWorkerPool: the threads that compute a network together, the calling thread and up to
// seven workers. One pool serves the whole network: every kernel, inside residual units and
// between them, is split into n shares (n = threads()), share i computed by thread i, the
// caller being thread 0. Each thread has its own scratch, sized for the largest unit.
//
// A job (`run`) is published by bumping a sequence number; workers that are idle spin on it for
// a short, bounded time (the next job of a network run follows within microseconds), then
// sleep on a condition variable until the next job. The caller computes share 0 and then waits
// until every worker has counted its share done:
//
//   caller:  job, ctx, pending = workers ─ seq++ (release) ─ [wake sleepers] ─ share 0 ─ wait pending == 0 (acquire)
//   worker:  spin/sleep until seq changes (acquire) ─ share i ─ pending-- (release)
//
// So everything a thread wrote in one job is visible to every thread in the next job: the
// workers' releases on `pending` reach the caller, whose release on `seq` reaches the workers.
// Workers live as long as the pool and are joined by its destructor.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "aligned_buffer.h"

namespace sv::cpu {

class CpuWorkerPool {
public:
  using Job = void (*)(void* context, unsigned index, unsigned count);

  CpuWorkerPool() = default;
  ~CpuWorkerPool();  // stops and joins every worker
  CpuWorkerPool(const CpuWorkerPool&) = delete;
  CpuWorkerPool& operator=(const CpuWorkerPool&) = delete;

  // Allocates the scratch of every thread (the caller's too, scratchFloats each) and starts up
  // to `workers` threads; a thread that cannot be started is left out. False when the scratch
  // cannot be allocated (then nothing is started).
  bool start(unsigned workers, std::size_t scratchFloats);

  // Runs job(context, i, n) for every i < n = threads(), i = 0 on the calling thread, and
  // returns when all shares are done. One caller at a time.
  void run(Job job, void* context);

  // The same for a callable taking (index, count).
  template <class Fn>
  void parallel(Fn&& fn) {
    run([](void* c, unsigned i, unsigned n) { (*static_cast<std::remove_reference_t<Fn>*>(c))(i, n); }, &fn);
  }

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }
  unsigned workerCount() const { return static_cast<unsigned>(workers_.size()); }
  float* scratch(unsigned index) { return index == 0 ? callerScratch_.data() : workers_[index - 1]->scratch.data(); }

private:
  struct Worker {
    CpuWorkerPool* pool = nullptr;
    unsigned index = 0;
    pthread_t thread{};
    AlignedBuffer<float> scratch;
  };

  static void* threadMain(void* worker);
  void loop(Worker& w);
  bool waitForJob(std::uint64_t seen);

  std::vector<std::unique_ptr<Worker>> workers_;
  AlignedBuffer<float> callerScratch_;
  // The job of the current sequence number: written by the caller before it bumps `seq_`.
  Job job_ = nullptr;
  void* context_ = nullptr;
  unsigned count_ = 1;
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<unsigned> pending_{0};
  // Sleeping workers: counted under `mutex_`, so that a caller that bumps `seq_` and then sees
  // no sleeper knows every worker about to sleep will still see the new sequence number.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<unsigned> sleepers_{0};
  std::atomic<bool> stop_{false};
};

// Share i of n of `total` items in whole steps of `step` (total a multiple of step): [begin, end).
struct Share {
  std::uint32_t begin, end;
};
inline Share share(std::uint32_t total, unsigned i, unsigned n, std::uint32_t step = 1) {
  const std::uint64_t units = total / step;
  return {static_cast<std::uint32_t>(units * i / n * step), static_cast<std::uint32_t>(units * (i + 1) / n * step)};
}

// Sets flush-to-zero and denormals-are-zero for the current thread while in scope.
class DenormalsOff {
public:
  DenormalsOff();
  ~DenormalsOff();
  DenormalsOff(const DenormalsOff&) = delete;
  DenormalsOff& operator=(const DenormalsOff&) = delete;

private:
  unsigned saved_;
};

}  // namespace sv::cpu
