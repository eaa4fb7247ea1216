// Releasing the handle while the session's writer is inside a write callback: the release waits
// for the callback to finish, and only then does the native output go away. Run under
// ThreadSanitizer (and AddressSanitizer, which would see the output used after being freed).
#include "session_handle_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace marlo::testing {
namespace {

using namespace std::chrono_literals;

class SessionHandleRelease : public SessionHandleFixture {};

TEST_F(SessionHandleRelease, WaitsForAWriteCallbackInFlight) {
  fakelive::FakeLiveCore::shared().setSessionSettings(
      {.writer = fakelive::WriterMode::writerThread, .writerWindowFrames = 64, .writerPollNs = 100'000});
  auto handle = make();
  LiveNativeStemOutput* output = handle->nativeOutput().get();  // unretained, as the session holds it

  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  std::atomic<bool> released{false};
  bool releasedWhileInside = true;
  std::uint64_t generationInside = 0;
  output->setHandlers(
      [&](const LiveNativeStemEvent& e) {
        if (!e.asChunk()) return;
        std::unique_lock lock(m);
        if (inside) return;  // only the first block is held
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        // Still inside the write: the handle's release must not have finished.
        releasedWhileInside = released.load();
        generationInside = output->currentGeneration();
      },
      nullptr);

  const std::vector<float> block(64 * 2, 0.5f);
  handle->calls().captureInterleavedAtTimeNs(handle->raw(), block.data(), 64, 1);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inside; }));
  }
  std::thread releaser([&] {
    handle.reset();
    released = true;
  });
  const bool awaiting = fakelive::FakeLiveCore::shared().waitForDestroyAwaitingCallbacks(30s);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  releaser.join();

  EXPECT_TRUE(awaiting) << "destroy waited for the callback";
  EXPECT_FALSE(releasedWhileInside);
  EXPECT_EQ(generationInside, 1u);
  EXPECT_TRUE(released);
}

TEST_F(SessionHandleRelease, AHeldDestroyKeepsTheReleaseWaiting) {
  auto handle = make();
  fakelive::FakeLiveCore::shared().holdDestroys();
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    handle.reset();
    released = true;
  });
  ASSERT_TRUE(fakelive::FakeLiveCore::shared().waitForHeldDestroy(30s));
  EXPECT_FALSE(released);
  fakelive::FakeLiveCore::shared().releaseDestroys();
  releaser.join();
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace marlo::testing
