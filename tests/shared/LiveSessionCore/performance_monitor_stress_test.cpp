// The inference thread records and resets while another thread takes snapshots, as a session's
// snapshot call does. Under ThreadSanitizer this proves the monitor's locking; the figures must
// stay within what any consistent state could give.
#include <MarloLiveCore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(PerformanceMonitorStress, SnapshotsDuringRecordsAndResetsAreConsistent) {
  const LivePerformancePolicy policy{16, 32, 0.9};
  LivePerformanceMonitor* monitor = live_performance_monitor_create(&policy);
  ASSERT_NE(monitor, nullptr);
  std::atomic<bool> done{false};
  std::atomic<bool> reading{false};

  std::thread recorder([&] {
    // Start only once the reader runs, so the two overlap even on a loaded machine.
    while (!reading.load(std::memory_order_acquire)) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) {
      // 1 to 5 ms for 10 ms of audio: bins 10 to 50.
      live_performance_monitor_record(monitor, 1.0 + i % 5, 48000, 480);
      if (i % 1000 == 999) live_performance_monitor_reset(monitor, &policy);
    }
    done.store(true, std::memory_order_release);
  });

  int snapshots = 0;
  reading.store(true, std::memory_order_release);
  do {
    const LivePerformanceSnapshot s = live_performance_monitor_snapshot(monitor);
    ASSERT_LE(s.samples, 32u);
    if (s.samples > 0) {
      ASSERT_GE(s.p99_ms, 1.0);
      ASSERT_LE(s.p99_ms, 5.0);
      ASSERT_GE(s.p99_utilization, 0.10);
      ASSERT_LE(s.p99_utilization, 0.50);
      ASSERT_DOUBLE_EQ(s.budget_ms, 9.0);
    }
    ++snapshots;
  } while (!done.load(std::memory_order_acquire));
  recorder.join();
  EXPECT_GT(snapshots, 0);
  live_performance_monitor_destroy(monitor);
}

}  // namespace
