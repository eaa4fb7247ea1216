// The player's reports racing new output generations.
//
// A report for generation N that passed its generation check must not store its counts after
// generation N + 1 has cleared them: an older count left in force can, for example, make a
// replacement adapter look ready or disarm the missing-output watch.
#include "session_harness.h"

#include <atomic>
#include <thread>

namespace {

using session_test::Harness;

void ignore_reset(void*, std::uint64_t, std::uint32_t, std::uint32_t) {}
void ignore_write(void*, std::uint64_t, std::uint64_t, std::uint32_t, const float*) {}

// One thread begins generation after generation (each enable bumps it and clears the counts);
// another reports counts equal to the newest generation it has read. No window is fed, so only
// the enables move the generation: right after each one, the counts are those of no report
// (0) or of the current generation.
TEST(SessionReports, ReportsRacingNewGenerationsNeverLeaveAnOlderCount) {
  constexpr int kGenerations = 20'000;
  constexpr int kChecksPerGeneration = 16;
  Harness h;
  ASSERT_EQ(h.create(), "");
  LiveSession* session = h.session();
  const LiveNativeStemOutputCallbacks callbacks{nullptr, ignore_reset, ignore_write};
  ASSERT_TRUE(live_session_enable_native_stem_output(session, &callbacks));

  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const std::uint64_t g = session->generation.load(std::memory_order_acquire);
      const LiveNativeOutputReport report{g, g, g, g, 0, 1};
      live_session_report_native_output_state(session, &report);
    }
  });
  int stale = 0;
  for (int i = 0; i < kGenerations; ++i) {
    live_session_enable_native_stem_output(session, &callbacks);
    const std::uint64_t current = session->generation.load(std::memory_order_acquire);
    for (int k = 0; k < kChecksPerGeneration; ++k) {
      const std::uint64_t rendered = session->reported_rendered_frames.load();
      const std::uint64_t missing = session->reported_missing_frames.load();
      stale += (rendered != 0 && rendered != current) || (missing != 0 && missing != current);
    }
  }
  stop = true;
  reporter.join();
  EXPECT_EQ(stale, 0) << "checks that saw the counts of an older generation";
}

}  // namespace
