/*
 * Checks the helpers that turn C++ failures into C-style results, and the replaceable clock behind
 * live::now_ns(). The boundary tests run tables of cases: a message is cut to fit the caller's
 * buffer, and a throwing callable yields a failure value plus text. The clock test nests two
 * ScopedClock objects. The inner one rules until the block ends, and then real time must be
 * running again.
 */
#include <live_boundary.h>
#include <live_clock.h>

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace {

TEST(LiveBoundary, ErrorBuffersGetTheMessageCutToLengthMinusOne) {
  struct Case {
    std::size_t length;
    const char* expected;
  };
  // The length counts the NUL: 4 leaves room for "Cor", and 11 fits the ten characters exactly.
  const Case cases[] = {{1, ""}, {4, "Cor"}, {11, "CoreML CPU"}, {64, "CoreML CPU"}};
  for (const auto& c : cases) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    live::copy_message(buffer, c.length, "CoreML CPU");
    EXPECT_STREQ(buffer, c.expected) << c.length;
    // At length 64 this byte lies inside the buffer, so zero-filling the unused rest would fail
    // here too.
    EXPECT_EQ(buffer[std::strlen(c.expected) + 1], 'x') << "wrote past the NUL at " << c.length;
  }
  char untouched[4] = {'a', 'b', 'c', '\0'};
  live::copy_message(untouched, 0, "zzz");
  EXPECT_STREQ(untouched, "abc");
  live::copy_message(nullptr, 16, "zzz");  // nothing to write into
  live::copy_message(untouched, 4, static_cast<const char*>(nullptr));
  EXPECT_STREQ(untouched, "");
}

TEST(LiveBoundary, ExceptionsBecomeTheFailureValueAndAMessage) {
  const char* unknown = "Unknown Live session initialization error";
  struct Case {
    const char* what;
    void (*thrower)();
    const char* expected;
  };
  const Case cases[] = {
      {"core error", [] { throw live::CoreError("Unable to allocate the realtime audio core"); },
       "Unable to allocate the realtime audio core"},
      {"empty message", [] { throw live::CoreError(""); }, unknown},
      {"std exception", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"anything else", [] { throw 42; }, unknown},
  };
  for (const auto& c : cases) {
    char error[128] = "untouched";
    const int result = live::at_boundary(error, sizeof error, unknown, -1, [&]() -> int {
      c.thrower();
      return 7;
    });
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_STREQ(error, c.expected) << c.what;
  }

  char error[16] = "untouched";
  EXPECT_EQ(live::at_boundary(error, sizeof error, unknown, -1, [] { return 7; }), 7);
  EXPECT_STREQ(error, "untouched") << "success writes nothing";
}

TEST(LiveClock, TestsInstallVirtualTimeAndGetTheSteadyClockBack) {
  const std::uint64_t before = live::now_ns();
  {
    live::ManualClock clock(5'000'000'000, live::ManualClock::Sleep::AdvanceOnSleep);
    live::ScopedClock installed(clock);
    EXPECT_EQ(live::now_ns(), 5'000'000'000u);
    live::sleep_for_ns(500'000);
    EXPECT_EQ(live::now_ns(), 5'000'500'000u);
    clock.advance_ms(2.5);
    EXPECT_EQ(live::now_ns(), 5'003'000'000u);
    EXPECT_DOUBLE_EQ(live::elapsed_ms(5'000'000'000, live::now_ns()), 3.0);

    // KeepTime ignores the requested sleep, so this clock stays at 10, whereas AdvanceOnSleep
    // above moved by the full 500,000 ns.
    live::ManualClock frozen(10, live::ManualClock::Sleep::KeepTime);
    live::ScopedClock nested(frozen);
    live::sleep_for_ns(1'000'000);
    EXPECT_EQ(live::now_ns(), 10u);
  }
  const std::uint64_t after = live::now_ns();
  EXPECT_GE(after, before);
  EXPECT_LT(after - before, 60'000'000'000u) << "the steady clock is back";
  // An end before the start gives 0.0; unsigned subtraction of 10 from 5 would wrap to a huge
  // interval.
  EXPECT_EQ(live::elapsed_ms(10, 5), 0.0);
}

}  // namespace
