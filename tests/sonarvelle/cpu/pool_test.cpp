// The worker pool: how work is shared, jobs that see every thread's previous job (spinning and
// sleeping workers alike), and teardown that joins every thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "cpu/kernels.h"
#include "cpu/network.h"
#include "cpu/worker_pool.h"
#include "thread_count.h"

namespace sv::cpu {
namespace {

TEST(CpuWorkerPool, ChunksCoverTheirItemsInWholeSteps) {
  struct Case {
    std::uint32_t total;
    unsigned pieces, step;
    std::vector<std::uint32_t> sizes;
  };
  const Case cases[] = {
      {512, 32, 1, std::vector<std::uint32_t>(32, 16)},
      {512, 3, 4, {172, 172, 168}},
      {32, 32, 4, {4, 4, 4, 4, 4, 4, 4, 4}},  // never smaller than a step
      {10, 4, 1, {3, 3, 3, 1}},
      {9, 1, 1, {9}},
  };
  for (const auto& c : cases) {
    const Chunks chunks = chunksOf(c.total, c.pieces, c.step);
    std::vector<std::uint32_t> sizes;
    std::uint32_t next = 0;
    for (unsigned i = 0; i < chunks.count(); ++i) {
      EXPECT_EQ(chunks.begin(i), next);
      next = chunks.end(i);
      sizes.push_back(chunks.end(i) - chunks.begin(i));
    }
    EXPECT_EQ(next, c.total);
    EXPECT_EQ(sizes, c.sizes) << c.total << "/" << c.pieces;
  }
}

// Job 1 writes one value per chunk; job 2 reads every chunk of job 1 (written by other threads);
// job 3 reads all of job 2. A missing barrier shows as a wrong sum here and as a race under
// ThreadSanitizer. Some rounds pause long enough for the workers to fall asleep.
TEST(CpuWorkerPool, JobsSeeEveryThreadsPreviousJob) {
  for (unsigned workers : {0u, 1u, 3u, 7u}) {
    CpuWorkerPool pool;
    ASSERT_TRUE(pool.start(workers, 16));
    ASSERT_EQ(pool.threads(), workers + 1);
    for (unsigned items : {1u, 5u, 18u}) {
      std::vector<long> p1(items), p2(items), p3(items);
      for (long call = 1; call <= 30; ++call) {
        pool.forEach(items, [&](unsigned g, unsigned) { p1[g] = call * 100 + g; });
        pool.forEach(items, [&](unsigned g, unsigned) {
          long sum = 0;
          for (long v : p1) sum += v;
          p2[g] = sum + g;
        });
        pool.forEach(items, [&](unsigned g, unsigned) {
          long sum = 0;
          for (long v : p2) sum += v;
          p3[g] = sum;
        });
        const long s1 = static_cast<long>(items) * call * 100 + items * (items - 1) / 2;
        const long s2 = static_cast<long>(items) * s1 + items * (items - 1) / 2;
        for (unsigned g = 0; g < items; ++g) ASSERT_EQ(p3[g], s2) << workers << " workers, " << items << " items";
        if (call % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // workers go to sleep
      }
    }
  }
}

// A real residual unit on the pool: part 1 reads the rows around each share that part 0 wrote,
// part 2 overwrites the input that part 1 read, part 3 reads all of part 2. Same bits with and
// without workers.
TEST(CpuWorkerPool, ResidualUnitOnWorkersMatchesTheCallerAlone) {
  const unsigned C = 72, F = 32, T = 4;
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
  const KernelSet* kernels = selectKernels(KernelChoice::best);
  ASSERT_NE(kernels, nullptr);
  std::vector<float> results[2];
  for (unsigned workers : {0u, 5u}) {
    CpuWorkerPool pool;
    ASSERT_TRUE(pool.start(workers, threadScratchFloats(F, T, kernels->width)));
    CpuConvUnit unit;
    ASSERT_EQ(unit.load(u, *kernels, T), nullptr);
    CpuTensor in, out, scratch;
    ASSERT_TRUE(in.create({1, F, T, C}) && out.create({1, F, T, C}) && scratch.create({1, F, T, 80}));
    for (int call = 0; call < 3; ++call) {
      std::memcpy(in.data(), input.data(), input.size() * 4);
      unit.forward(in, out, scratch, pool);
    }
    results[workers ? 1 : 0].assign(out.data(), out.data() + input.size());
  }
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), input.size() * 4), 0);
}

TEST(CpuWorkerPool, CreateDestroyCyclesLeaveNoThreads) {
  {
    CpuWorkerPool warmUp;  // a sanitizer may start its own thread with the first thread created
    warmUp.start(1, 16);
  }
  const unsigned baseline = test::threadCount();
  for (int cycle = 0; cycle < 50; ++cycle) {
    CpuWorkerPool pool;
    ASSERT_TRUE(pool.start(7, 64));
    EXPECT_EQ(pool.workerCount(), 7u);
    if (cycle % 5 == 0) {  // some pools are used, most are torn down before their workers ran
      std::vector<int> seen(64, 0);
      pool.forEach(64, [&](unsigned c, unsigned thread) { seen[c] = thread < 8 ? 1 : 2; });
      EXPECT_EQ(seen, std::vector<int>(64, 1));
    }
  }
  EXPECT_EQ(test::threadCount(), baseline);
}

}  // namespace
}  // namespace sv::cpu
