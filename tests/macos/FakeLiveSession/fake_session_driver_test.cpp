// The fake session on the virtual-time driver: its writer thread is a sleeper of the clock seam,
// like the core's inference thread, so blocks come out exactly when the driver reaches the
// writer's next poll; a scripted creation delay ends when virtual time reaches it.
#include "FakeLiveSession.h"

#include <gtest/gtest.h>

#include <live_clock.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/virtual_time_driver.h"

namespace fakelive {
namespace {

using namespace std::chrono_literals;

struct Writes {
  std::mutex mutex;
  std::vector<std::uint64_t> starts;
  static void onReset(void*, std::uint64_t, std::uint32_t, std::uint32_t) {}
  static void onWrite(void* c, std::uint64_t, std::uint64_t start, std::uint32_t, const float*) {
    auto* self = static_cast<Writes*>(c);
    std::lock_guard lock(self->mutex);
    self->starts.push_back(start);
  }
  std::vector<std::uint64_t> taken() {
    std::lock_guard lock(mutex);
    return starts;
  }
};

TEST(FakeSessionOnTheDriver, WritesAtTheWritersPollsAndCreatesAfterTheScriptedDelay) {
  dispatch::VirtualTimeDriver driver;
  live::TimeSourceClock clock(driver);
  live::ScopedClock installed(clock);
  FakeLiveCore& core = FakeLiveCore::shared();
  core.reset();
  core.setSessionSettings({.writer = WriterMode::writerThread, .writerWindowFrames = 64, .writerPollNs = 1'000'000});
  core.scriptCreations({{std::nullopt, 2'000'000'000, false}});
  const marlo::LiveSessionCalls calls = fakeLiveSessionCalls();

  // Creation sleeps 2 s of virtual time on the engine's side.
  std::atomic<LiveSession*> created{nullptr};
  std::thread creator([&] {
    const LiveSessionConfig config{"medium", 0, "/models/m.crypt", "chunk32X", 44100, 2, 512};
    created = calls.createCalibrated(&config, nullptr, 0);
  });
  driver.awaitSleepers(1);
  driver.advance(1999ms);
  EXPECT_EQ(created.load(), nullptr);
  driver.advance(1ms);  // the creator wakes; its session's writer starts polling
  creator.join();
  LiveSession* session = created.load();
  ASSERT_NE(session, nullptr);

  Writes writes;
  const LiveNativeStemOutputCallbacks callbacks{&writes, &Writes::onReset, &Writes::onWrite};
  ASSERT_TRUE(calls.enableNativeStemOutput(session, &callbacks));
  driver.awaitSleepers(1);
  const std::vector<float> input(160 * 2, 0.5f);
  calls.captureInterleavedAtTimeNs(session, input.data(), 160, 1);
  EXPECT_TRUE(writes.taken().empty()) << "nothing before the writer's next poll";
  driver.advance(1ms);
  EXPECT_EQ(writes.taken(), (std::vector<std::uint64_t>{0, 64})) << "both whole windows at that poll";
  driver.advance(10ms);
  EXPECT_EQ(writes.taken().size(), 2u) << "32 frames make no window";

  driver.release();  // the destroy below joins the writer from the driving thread
  calls.destroy(session);
  core.reset();
}

}  // namespace
}  // namespace fakelive
