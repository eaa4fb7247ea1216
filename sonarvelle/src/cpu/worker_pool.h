// CpuWorkerPool: the threads that compute a network together, the calling thread and up to
// seven workers. One pool serves the whole network: every kernel, inside residual units and
// between them, is cut into chunks (row ranges, or channel groups x time steps), and the threads
// claim chunks from a shared counter as they come. Each chunk is computed whole by one thread
// with that thread's scratch, and the kernels sum every output in the same order whatever chunk
// holds it, so the result depends neither on which thread took a chunk nor on how many threads
// there are.
//
// A job (`forEach`) is published by making the sequence number odd; idle workers spin on it for
// a short, bounded time (the next job of a network run follows within microseconds), then sleep
// on a condition variable. The caller claims chunks too, so a job never waits for a worker that
// has not woken up yet; it ends when every chunk is done, and the caller then closes it (even
// sequence number) and waits for the workers still inside it to leave before it may write the
// next job:
//
//   caller:  job, next = done = 0 ─ seq = odd (release) ─ [wake sleepers] ─ claim chunks ─
//            wait done == chunks (acquire) ─ seq = even ─ wait active == 0
//   worker:  spin/sleep until seq is odd and new ─ active++ ─ seq still that? ─ claim chunks,
//            done++ per chunk (release) ─ active--
//
// The chunks' writes reach the caller through `done` and every thread of the next job through
// the caller's release of `seq`. `active` and the re-check of `seq` are sequentially consistent:
// a worker that enters after the caller closed the job sees the even number and leaves without
// reading the job. Workers live as long as the pool and are joined by its destructor.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "aligned_buffer.h"

namespace sv::cpu {

class CpuWorkerPool {
public:
  using Job = void (*)(void* context, unsigned chunk, unsigned thread);

  CpuWorkerPool() = default;
  ~CpuWorkerPool();  // stops and joins every worker
  CpuWorkerPool(const CpuWorkerPool&) = delete;
  CpuWorkerPool& operator=(const CpuWorkerPool&) = delete;

  // Allocates the scratch of every thread (the caller's too, scratchFloats each) and starts up
  // to `workers` threads; a thread that cannot be started is left out. False when the scratch
  // cannot be allocated (then nothing is started).
  bool start(unsigned workers, std::size_t scratchFloats);

  // Runs job(context, chunk, thread) for every chunk < chunks, each on one of the threads
  // (thread 0 is the caller, which takes part), and returns when all are done. One caller at a
  // time.
  void run(Job job, void* context, unsigned chunks);

  // The same for a callable taking (chunk, thread).
  template <class Fn>
  void forEach(unsigned chunks, Fn&& fn) {
    run([](void* c, unsigned chunk, unsigned thread) { (*static_cast<std::remove_reference_t<Fn>*>(c))(chunk, thread); },
        &fn, chunks);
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
  std::uint64_t waitForJob(std::uint64_t seen);
  void claim(unsigned thread);

  std::vector<std::unique_ptr<Worker>> workers_;
  AlignedBuffer<float> callerScratch_;
  // The open job: written by the caller while the sequence number is even and no worker is
  // active, read by the workers while it is odd.
  Job job_ = nullptr;
  void* context_ = nullptr;
  unsigned chunks_ = 0;
  std::atomic<std::uint64_t> seq_{0};  // odd: a job is open
  std::atomic<unsigned> next_{0};      // the next chunk to claim
  std::atomic<unsigned> done_{0};      // chunks finished
  std::atomic<unsigned> active_{0};    // workers inside the open job
  // Sleeping workers: counted under `mutex_`, so that a caller that bumps `seq_` and then sees
  // no sleeper knows every worker about to sleep will still see the new sequence number.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<unsigned> sleepers_{0};
  std::atomic<bool> stop_{false};
};

// Cuts `total` items into chunks of `size` (the last may be shorter): chunk i is [begin, end).
struct Chunks {
  std::uint32_t total, size;
  unsigned count() const { return (total + size - 1) / size; }
  std::uint32_t begin(unsigned i) const { return i * size; }
  std::uint32_t end(unsigned i) const { return std::min(total, (i + 1) * size); }
};
// Chunks of about total / pieces items, in whole steps of `step` (total a multiple of step).
inline Chunks chunksOf(std::uint32_t total, unsigned pieces, std::uint32_t step = 1) {
  const std::uint32_t units = total / step;
  return {total, std::max<std::uint32_t>(1, (units + pieces - 1) / pieces) * step};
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
