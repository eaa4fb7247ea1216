// After warm-up, process() allocates nothing: every heap allocation of this binary is counted
// while the steady-state calls run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "fake_backends.h"
#include "sonarvelle/SonarvelleSeparator.h"
#include "stream.h"

namespace {
// Replaces the global operator new and delete and supplies __wrap_ versions of the C allocation
// functions, so that C++ and C allocations both reach one counter. The counter moves only while a
// flag is up. The test builds a core, runs it until its buffers have settled, raises the flag
// around a further batch of calls and expects a total of zero. Frees are not counted.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
// Relaxed order is enough because only the total matters. Allocations made by other threads while
// the flag is up are counted too.
inline void count() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
// These names follow the linker's --wrap convention: calls to malloc land in __wrap_malloc, and
// __real_malloc reaches the library's own.
void* __real_malloc(std::size_t);
void* __real_calloc(std::size_t, std::size_t);
void* __real_realloc(void*, std::size_t);
int __real_posix_memalign(void**, std::size_t, std::size_t);
void* __real_aligned_alloc(std::size_t, std::size_t);
void* __wrap_malloc(std::size_t n) { count(); return __real_malloc(n); }
void* __wrap_calloc(std::size_t n, std::size_t s) { count(); return __real_calloc(n, s); }
void* __wrap_realloc(void* p, std::size_t n) { count(); return __real_realloc(p, n); }
int __wrap_posix_memalign(void** p, std::size_t a, std::size_t n) { count(); return __real_posix_memalign(p, a, n); }
void* __wrap_aligned_alloc(std::size_t a, std::size_t n) { count(); return __real_aligned_alloc(a, n); }
}

namespace {
// Calls the __real_ functions directly, so one operator new counts once and not again in a
// wrapper. An alignment of 0 takes the plain malloc path.
void* allocate(std::size_t n, std::size_t alignment) {
  count();
  void* p = nullptr;
  // malloc(0) may return null, which operator new would report as bad_alloc, so zero bytes become
  // one.
  if (alignment <= alignof(std::max_align_t)) p = __real_malloc(n ? n : 1);
  else if (__real_posix_memalign(&p, alignment, n ? n : 1) != 0) p = nullptr;
  return p;
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
// free accepts memory from both malloc and posix_memalign, so the aligned forms need no path of
// their own.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace svtest;

TEST(SeparatorCoreAllocations, SteadyStateAllocatesNothing) {
  ModelSpec half{};
  half.fp16 = true;
  half.memoryStateSize = 64;
  const ModelSpec frame{2, 1, 128, 1, 257, 44100};
  struct Case {
    ModelSpec geometry;
    unsigned options, rate;
  };
  const Case cases[] = {{ModelSpec{}, kOptionChunk64X | kOptionInterleavedInput | kOptionInterleavedOutput, 0},
                        {half, kOptionInt16Input | kOptionInt16Output | kOptionResidual, 48000},
                        {frame, 0, 22050}};
  for (const auto& k : cases) {
    auto b = makeCore(k.geometry, {1.0f}, k.options, k.rate);
    ASSERT_TRUE(b.core) << b.error;
    std::vector<float> samples(2 * 20000, 0.25f);  // big enough for either sample type and layout
    // Uses only stack arrays and the existing sample buffer, so the lambda adds nothing to the
    // count.
    auto call = [&] {
      void* inputs[2] = {samples.data(), samples.data() + 20000};
      void** outputs;
      return b.core->process(inputs, needed(b.core->framesNeeded()), &outputs);
    };
    for (int i = 0; i < 8; ++i) ASSERT_NE(call(), sv::kProcessError);  // warm-up
    allocations = 0;
    counting = true;
    for (int i = 0; i < 50; ++i) call();
    // Lowered before the checks, since a failing expectation may allocate for its message.
    counting = false;
    EXPECT_EQ(allocations.load(), 0) << "options 0x" << std::hex << k.options;
    // 8 warm-up plus 50 counted calls make 58: at least one backend run per call on average, so a
    // zero count cannot come from calls that did no work.
    EXPECT_GE(b.backend->runs.load(), 58);
  }
}

}  // namespace
