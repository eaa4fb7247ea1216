// CpuWorkerPool: the few threads that compute one residual unit together with the calling
// thread. Workers start with the pool, sleep on their condition variable between calls and are
// joined when the pool is destroyed.
//
// One call (`run`) splits the unit's channel groups between the caller and the workers and
// goes through three phases; phase k of any thread may read what every thread wrote in phase
// k - 1, so each phase ends with a barrier. Before phase 1 the caller alone runs the unit's
// serial prologue (phase 0: shortcut and input norm). The workers are woken before it, so that
// their wake-up latency (about a millisecond for 7 sleeping threads on a virtual machine)
// overlaps it, and start phase 1 only once the caller publishes phase 0:
//
//   caller:  wake ─ phase 0 ─ unitPhase=0 ─ phase 1 ─ wait counters>=1 ─ unitPhase=1 ─ phase 2 ─ wait>=2 ─ unitPhase=2 ─ phase 3 ─ wait>=3
//   worker:  woken ─ wait unitPhase>=0 ─ phase 1 ─ counter=1 ─ wait unitPhase>=1 ─ phase 2 ─ counter=2 ─ wait>=2 ─ phase 3 ─ counter=3 ─ sleep
//
// Counters and the unit phase are written with release and read with acquire, so everything a
// thread wrote before publishing its phase is visible to the threads that saw it.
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

// Computes one phase (1, 2 or 3) for output channels [c0, c1) with the thread's scratch; phase 0
// is the caller's prologue (all channels, the caller's scratch).
using PhaseFunction = void (*)(void* context, int phase, std::uint32_t c0, std::uint32_t c1, float* scratch);

// How `groups` channel groups are shared by the caller (range 0) and `workers` workers
// (ranges 1..): with more groups than workers, (q, r) = groups / (workers + 1) and the first r
// threads take q + 1 consecutive groups, the others q; otherwise one group per thread from the
// caller on, and the remaining workers stay asleep. Returns the thread count used.
struct GroupRange {
  std::uint32_t first, end;
};
unsigned splitGroups(unsigned groups, unsigned workers, std::vector<GroupRange>& ranges);

class CpuWorkerPool {
public:
  CpuWorkerPool() = default;
  ~CpuWorkerPool();
  CpuWorkerPool(const CpuWorkerPool&) = delete;
  CpuWorkerPool& operator=(const CpuWorkerPool&) = delete;

  // Allocates every worker's scratch (false when that fails: nothing is started then) and starts
  // up to `workers` threads. A thread that cannot be started is left out.
  bool start(unsigned workers, std::size_t scratchFloats);

  // Runs the prologue and the three phases over `groups` channel groups of 8, the caller taking
  // the first range with `callerScratch`. Not reentrant: one caller at a time.
  void run(PhaseFunction fn, void* context, unsigned groups, float* callerScratch);

  unsigned workerCount() const { return static_cast<unsigned>(workers_.size()); }

private:
  struct Worker {
    CpuWorkerPool* pool = nullptr;
    pthread_t thread{};
    std::mutex mutex;
    std::condition_variable wake;
    std::uint64_t generation = 0;  // bumped under mutex for each call the worker joins
    bool running = true;           // cleared under mutex at teardown
    std::uint32_t c0 = 0, c1 = 0;  // written before the wake-up, read after it
    std::atomic<int> counter{0};   // phases done in this call
    AlignedBuffer<float> scratch;
  };

  static void* threadMain(void* worker);
  void loop(Worker& w);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<int> unitPhase_{-1};
  PhaseFunction fn_ = nullptr;  // both set before the workers are woken
  void* context_ = nullptr;
  std::vector<GroupRange> ranges_;
};

// Waits until `done()` holds: spins briefly, then yields, then naps 10 µs between polls.
template <class Pred>
void waitUntil(Pred done);
void pauseBriefly(unsigned round);

template <class Pred>
void waitUntil(Pred done) {
  for (unsigned round = 0; !done(); ++round) pauseBriefly(round);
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
