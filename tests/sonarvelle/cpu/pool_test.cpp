// The worker pool: how channel groups are split, the phase barriers under load, and teardown
// that joins every thread.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <vector>

#include "cpu/worker_pool.h"

namespace sv::cpu {
namespace {

std::vector<unsigned> sizes(unsigned groups, unsigned workers) {
  std::vector<GroupRange> r;
  splitGroups(groups, workers, r);
  std::vector<unsigned> s;
  unsigned next = 0;
  for (const auto& g : r) {
    EXPECT_EQ(g.first, next);  // consecutive, caller first
    next = g.end;
    s.push_back(g.end - g.first);
  }
  return s;
}

TEST(CpuWorkerPool, SplitsGroupsCallerFirst) {
  struct Case {
    unsigned groups, workers;
    std::vector<unsigned> want;
  };
  const Case cases[] = {
      {6, 3, {2, 2, 1, 1}},
      {6, 7, {1, 1, 1, 1, 1, 1}},  // caller and 5 workers; 2 workers stay asleep
      {18, 7, {3, 3, 2, 2, 2, 2, 2, 2}},
      {6, 0, {6}},
      {9, 7, {2, 1, 1, 1, 1, 1, 1, 1}},
      {1, 7, {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(sizes(c.groups, c.workers), c.want) << c.groups << "/" << c.workers;
}

// Phase 1 writes one value per group; phase 2 reads every group's phase-1 value (written by
// other threads) and writes; phase 3 reads all of phase 2. A missing barrier shows as a wrong
// sum here and as a race under ThreadSanitizer.
struct Board {
  unsigned groups = 0;
  int call = 0;
  std::vector<long> p1, p2, p3;
};

void phase(void* ctx, int ph, std::uint32_t c0, std::uint32_t c1, float*) {
  auto& b = *static_cast<Board*>(ctx);
  for (unsigned g = c0 / 8; g < c1 / 8; ++g) {
    if (ph == 1) {
      b.p1[g] = b.call * 100 + g;
    } else if (ph == 2) {
      long s = 0;
      for (long v : b.p1) s += v;
      b.p2[g] = s + g;
    } else {
      long s = 0;
      for (long v : b.p2) s += v;
      b.p3[g] = s;
    }
  }
}

TEST(CpuWorkerPool, PhasesSeeEveryThreadsPreviousPhase) {
  for (unsigned workers : {1u, 3u, 7u}) {
    CpuWorkerPool pool;
    ASSERT_TRUE(pool.start(workers, 16));
    float scratch[16];
    for (unsigned groups : {1u, 2u, 6u, 9u, 18u}) {
      Board b;
      b.groups = groups;
      b.p1.assign(groups, 0);
      b.p2.assign(groups, 0);
      b.p3.assign(groups, 0);
      for (int call = 1; call <= 40; ++call) {
        b.call = call;
        pool.run(&phase, &b, groups, scratch);
        const long s1 = static_cast<long>(groups) * call * 100 + groups * (groups - 1) / 2;
        const long s2 = static_cast<long>(groups) * s1 + groups * (groups - 1) / 2;
        for (unsigned g = 0; g < groups; ++g) ASSERT_EQ(b.p3[g], s2) << workers << " workers, " << groups << " groups";
      }
    }
  }
}

unsigned threadCount() {
  unsigned n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(CpuWorkerPool, CreateDestroyCyclesLeaveNoThreads) {
  const unsigned baseline = threadCount();
  for (int cycle = 0; cycle < 50; ++cycle) {
    CpuWorkerPool pool;
    ASSERT_TRUE(pool.start(7, 64));
    EXPECT_EQ(pool.workerCount(), 7u);
    if (cycle % 5 == 0) {  // some pools are used, most are torn down while their workers sleep
      Board b;
      b.p1.assign(6, 0);
      b.p2.assign(6, 0);
      b.p3.assign(6, 0);
      float scratch[64];
      pool.run(&phase, &b, 6, scratch);
    }
  }
  EXPECT_EQ(threadCount(), baseline);
}

}  // namespace
}  // namespace sv::cpu
