// The worker pool: how channel groups are split, the phase barriers under load, and teardown
// that joins every thread.
#include <gtest/gtest.h>


#include <atomic>
#include <vector>

#include <cstring>
#include <random>

#include "cpu/network.h"
#include "thread_count.h"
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

// The caller's prologue (phase 0) writes a value that phase 1 of every thread reads; phase 1
// writes one value per group; phase 2 reads every group's phase-1 value (written by other
// threads) and writes; phase 3 reads all of phase 2. A missing barrier shows as a wrong sum
// here and as a race under ThreadSanitizer.
struct Board {
  unsigned groups = 0;
  int call = 0;
  long p0 = 0;
  std::vector<long> p1, p2, p3;
};

void phase(void* ctx, int ph, std::uint32_t c0, std::uint32_t c1, float*) {
  auto& b = *static_cast<Board*>(ctx);
  if (ph == 0) {
    b.p0 = b.call;
    return;
  }
  for (unsigned g = c0 / 8; g < c1 / 8; ++g) {
    if (ph == 1) {
      b.p1[g] = b.p0 * 100 + g;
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

// A real residual unit on the pool: phase 2 overwrites the input that phase 1 of the other
// threads reads, phase 3 reads all of phase 2. Same bits with and without workers.
TEST(CpuWorkerPool, ResidualUnitOnWorkersMatchesTheCallerAlone) {
  const unsigned C = 48, F = 32, T = 4;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  auto rec = [&](std::initializer_list<std::uint32_t> dims) {
    Record r;
    std::size_t n = 1;
    for (auto x : dims) {
      r.dims[r.rank++] = x;
      n *= x;
    }
    r.values.resize(n);
    for (auto& v : r.values) v = d(rng);
    return r;
  };
  auto norm = [&] {
    FoldedNorm n;
    for (unsigned i = 0; i < C; ++i) {
      n.scale.push_back(1.f + d(rng));
      n.bias.push_back(d(rng));
    }
    return n;
  };
  UnitRecord u{rec({C, C}), rec({C, C, 3, 3}), rec({C, C, 3, 3}), norm(), norm(), norm(), norm(), rec({F / 4, F}),
               rec({F, F / 4})};
  std::vector<float> input(F * T * C);
  for (auto& v : input) v = d(rng);
  std::vector<float> results[2];
  for (unsigned workers : {0u, 5u}) {
    CpuConvUnit unit;
    ASSERT_EQ(unit.load(u, workers, T), nullptr);
    CpuTensor in, out, scratch;
    ASSERT_TRUE(in.create({1, F, T, C}) && out.create({1, F, T, C}) && scratch.create({1, F, T, C}));
    for (int call = 0; call < 3; ++call) {
      std::memcpy(in.data(), input.data(), input.size() * 4);
      unit.forward(in, out, scratch);
    }
    results[workers ? 1 : 0].assign(out.data(), out.data() + input.size());
  }
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), input.size() * 4), 0);
}

using test::threadCount;

TEST(CpuWorkerPool, CreateDestroyCyclesLeaveNoThreads) {
  {
    CpuWorkerPool warmUp;  // a sanitizer may start its own thread with the first thread created
    warmUp.start(1, 16);
  }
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
