// The route under real threads: the simulated server's IO threads and the capture worker run on
// real time while the engine's thread reads the source activity and the default output, replaces
// the monitor, and stops and restarts the capture, and a device keeps changing under the monitor.
// Run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Audio/MacSystemAudioRoute.h"
#include "Engine/LiveSessionHandle.h"
#include "FakeLiveSession.h"
#include "coreaudio/backend.h"
#include "simaudio/server.h"
#include "test_dir.h"

namespace marlo::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 60;
constexpr std::uint64_t kMaximumAgeNs = 2'000'000'000;

TEST(SystemAudioRouteStress, EngineReadsAndRebuildsWhileCaptureAndDeviceChangesRun) {
  const std::shared_ptr<simaudio::Server> server = simaudio::Server::create();
  ca::BackendScope installed(server);
  fakelive::FakeLiveCore::shared().reset();
  TestDir dir;
  for (const LiveModelProfile& p : LiveModelProfile::all()) dir.write("models/" + p.filename, "");
  DeveloperConfiguration configuration;
  configuration.sdkRoot = dir.path();
  const auto makeSession = [&] {
    return std::make_shared<LiveSessionHandle>(configuration, LiveModelProfile::medium(), LiveChunkMode::chunk32X,
                                               48000, 512, fakelive::fakeLiveSessionCalls());
  };

  const ca::AudioObjectID speakers = server->addOutputDevice({.sampleRate = 48000, .bufferFrames = 480});
  simaudio::SourceSpec source;
  source.frames.assign(2 * 4800, 0.25f);
  source.loop = true;
  ASSERT_NE(server->addSource(source), 0);

  std::atomic<int> changes{0};
  const MacSystemAudioRouteChangeHandler onChange = [&](const MacSystemAudioRouteChange&) { changes.fetch_add(1); };
  auto route = std::make_unique<MacSystemAudioRoute>(LivePitchShiftProviders::active());
  route->acquireMute();
  route->startMonitoring(route->defaultOutputDevice(), onChange);
  route->startCapture(makeSession());

  // The device side: buffer size changes the monitors hear on their queues.
  std::atomic<bool> done{false};
  std::thread device([&] {
    for (std::uint32_t i = 0; !done.load(); ++i) {
      server->setBufferFrames(speakers, i % 2 ? 480 : 512);
      std::this_thread::sleep_for(1ms);
    }
  });

  // The engine's thread.
  for (int round = 0; round < kRounds; ++round) {
    (void)route->hasRecentSourceSignal(server->hostNowNs(), kMaximumAgeNs);
    const OutputDeviceDescriptor d = route->defaultOutputDevice();
    EXPECT_EQ(d.id, speakers);
    if (round % 5 == 0) route->startMonitoring(d, onChange);
    if (round % 20 == 19) {
      route->stopCapture();
      route->startCapture(makeSession());
    }
    std::this_thread::sleep_for(5ms);
  }
  // The last capture reports its signal within a bound that only a hang exceeds.
  for (int i = 0; i < 500 && !route->hasRecentSourceSignal(server->hostNowNs(), kMaximumAgeNs); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(route->hasRecentSourceSignal(server->hostNowNs(), kMaximumAgeNs));

  done.store(true);
  device.join();
  route->stopMonitoring();
  EXPECT_GT(changes.load(), 0);
  route->stop();
  route.reset();
  EXPECT_EQ(server->listenerCount(), 0u);
  EXPECT_TRUE(server->taps().empty());
  EXPECT_TRUE(server->aggregates().empty());
}

}  // namespace
}  // namespace marlo::testing
