// The backend the application installs while the sound server is connected to, with the making
// of the real backend held at a gate the test opens (the simulated server stands in for the one
// made): the starting thread never waits, other threads wait and then reach the backend made,
// close() releases the waiters and a backend made after it, and a failure is said. Run under
// ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "App/Application/LiveAudioBackend.h"
#include "coreaudio/tap_description.h"
#include "simaudio/server.h"

namespace marlo {
namespace {

using std::chrono::milliseconds;

constexpr int kCallers = 8;

// A make held until the test opens the gate; it returns `made` (null: fails with "no guard").
struct GatedMake {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::shared_ptr<ca::Backend> made;

  LiveConnectingAudioBackend::Make make() {
    return [opened = opened, made = made](std::string* error) {
      opened.wait();
      if (!made) *error = "no guard";
      return made;
    };
  }
};

std::shared_ptr<simaudio::Server> simulatedServer() {
  auto server = simaudio::Server::create();
  server->addOutputDevice();
  return server;
}

ca::OSStatus createTap(ca::Backend& backend) {
  ca::AudioObjectID tap = 0;
  const ca::OSStatus status =
      backend.createProcessTap(ca::CATapDescription::stereoGlobalTapButExcludeProcesses({}), &tap);
  if (status == ca::kAudioHardwareNoError) backend.destroyProcessTap(tap);
  return status;
}

TEST(LiveConnectingAudioBackend, TheStartingThreadNeverWaitsAndOtherThreadsReachTheBackendMade) {
  GatedMake gated;
  gated.made = simulatedServer();
  auto backend = LiveConnectingAudioBackend::start(gated.make());

  // The starting thread, with the gate shut: answered at once.
  EXPECT_EQ(createTap(*backend), ca::kAudioHardwareNotRunningError);
  EXPECT_FALSE(backend->hasProperty(ca::kAudioObjectSystemObject, {}));
  EXPECT_EQ(backend->failureCause(), LiveConnectingAudioBackend::kNotYetCause);
  EXPECT_EQ(backend->made(), nullptr);

  // Other threads wait for the backend made: half of them called before the gate opened.
  std::vector<std::atomic<ca::OSStatus>> statuses(kCallers);
  std::atomic<int> calling{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    if (i == kCallers / 2) {
      while (calling.load() < i) std::this_thread::yield();
      gated.gate.set_value();
    }
    callers.emplace_back([&backend, &calling, &status = statuses[i]] {
      ++calling;
      status = createTap(*backend);
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(statuses[i].load(), ca::kAudioHardwareNoError) << "caller " << i;
  ASSERT_TRUE(backend->waitUntilMade(milliseconds(0)));
  EXPECT_EQ(backend->made(), gated.made);
  EXPECT_EQ(createTap(*backend), ca::kAudioHardwareNoError) << "the starting thread too, once it is made";

  backend->close(milliseconds(1000));
  EXPECT_EQ(backend->made(), nullptr);
  EXPECT_EQ(createTap(*backend), ca::kAudioHardwareNotRunningError);
}

TEST(LiveConnectingAudioBackend, CloseReleasesTheWaitersAndABackendMadeAfterIt) {
  GatedMake gated;
  gated.made = simulatedServer();
  std::weak_ptr<ca::Backend> made = gated.made;
  auto backend = LiveConnectingAudioBackend::start(gated.make());
  gated.made.reset();

  std::vector<std::atomic<ca::OSStatus>> statuses(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&backend, &status = statuses[i]] { status = createTap(*backend); });
  }
  // Still being made: close() does not wait for it, and the waiters get no backend.
  backend->close(milliseconds(0));
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(statuses[i].load(), ca::kAudioHardwareNotRunningError) << "caller " << i;

  // The backend made afterwards is nobody's: released on the queue's thread.
  backend.reset();
  gated.gate.set_value();
  for (int turn = 0; !made.expired() && turn < 10'000; ++turn) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(made.expired());
}

TEST(LiveConnectingAudioBackend, ABackendThatCannotBeMadeLeavesEveryCallFailingWithWhy) {
  GatedMake gated;
  auto backend = LiveConnectingAudioBackend::start(gated.make());
  gated.gate.set_value();
  ASSERT_TRUE(backend->waitUntilMade(milliseconds(10'000)));
  EXPECT_EQ(backend->made(), nullptr);
  EXPECT_EQ(createTap(*backend), ca::kAudioHardwareNotRunningError);
  std::atomic<ca::OSStatus> fromAnotherThread{0};
  std::thread([&] { fromAnotherThread = createTap(*backend); }).join();
  EXPECT_EQ(fromAnotherThread.load(), ca::kAudioHardwareNotRunningError);
  EXPECT_EQ(backend->failureCause(), "no guard");
}

}  // namespace
}  // namespace marlo
