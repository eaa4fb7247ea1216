// The program's engine (makeLiveSystemEngine: the real capture, monitor, arbitration and stem
// playback graph) over the simulated server and the fake session, on one virtual-time driver.
// The default output plays a constant source; the fake session separates what the muted capture
// hands it and the graph plays it back on the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Engine/LiveSystemEngine.h"
#include "Engine/LiveSystemEngineRoute.h"
#include "FakeLiveSession.h"
#include "Support/LiveDiagnostics.h"
#include "Support/LiveTelemetry.h"
#include "avfaudio/faults.h"
#include "coreaudio/backend.h"
#include "crashreporter/recording_reporter.h"
#include "dispatch/virtual_time_driver.h"
#include "foundation/user_defaults.h"
#include "simaudio/server.h"
#include "live_clock.h"
#include "test_dir.h"

namespace marlo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class SystemEngine : public ::testing::Test {
 protected:
  static simaudio::Server::Config serverConfig(dispatch::VirtualTimeDriver& driver) {
    simaudio::Server::Config c;
    c.driver = &driver;
    return c;
  }

  SystemEngine() : server_(simaudio::Server::create(serverConfig(driver))), backend_(server_) {}

  void SetUp() override {
    av::faults::resetFaults();
    fakelive::FakeLiveCore::shared().reset();
    // A lead of one second: the first tick after ready finds source audio but not enough
    // separated audio yet, so the start passes through buffering.
    fakelive::SessionSettings settings;
    settings.targetDelayFrames = 44'100;
    fakelive::FakeLiveCore::shared().setSessionSettings(settings);
    for (const LiveModelProfile& p : LiveModelProfile::all()) dir.write("models/" + p.filename, "");
    configuration.sdkRoot = dir.path();
    speakers = server_->addOutputDevice({.sampleRate = 48'000, .bufferFrames = 480, .latencyFrames = 48,
                                         .safetyOffsetFrames = 96});
    server_->recordToMemory(speakers);
    simaudio::SourceSpec source;
    source.frames.assign(2 * 48'000, 0.25f);
    source.sampleRate = 48'000;
    source.loop = true;
    std::string error;
    ASSERT_NE(server_->addSource(source, &error), 0) << error;

    deferred = std::make_shared<dispatch::DeferredRunner>();
    engine = makeLiveSystemEngine(
        LiveSystemEngineEnvironment{
            .time = driver,
            .telemetry = telemetry,
            .diagnostics = diagnostics,
            .sessionCalls = fakelive::fakeLiveSessionCalls(),
            .loadConfiguration = [config = configuration] { return config; },
            .runner = deferred,
            .logSink = logs,
            .shutdownDrainTimeout = 200ms,
        },
        std::make_shared<LiveChunkPreferencesRepository>(*defaults), nullptr);
    stream = engine->snapshots();
    pump();
  }

  void TearDown() override {
    driver.release();  // the capture worker sleeps on the driver
    engine.reset();
    deferred->runAll();
    EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u);
    fakelive::FakeLiveCore::shared().reset();
    av::faults::resetFaults();
  }

  void pump() {
    for (;;) {
      driver.advance(0ms);
      if (deferred->runAll() == 0) break;
    }
    driver.advance(0ms);
    const auto fresh = stream->drain();
    taken.insert(taken.end(), fresh.begin(), fresh.end());
  }
  void run(dispatch::Duration d) {
    for (dispatch::Duration left = d; left > dispatch::Duration::zero(); left -= 10ms) {
      driver.advance(std::min<dispatch::Duration>(left, 10ms));
      pump();
    }
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : taken) out.push_back(std::string(rawValue(s.phase)) + " " + s.status);
    return out;
  }
  LivePhase lastPhase() const { return taken.empty() ? LivePhase::off : taken.back().phase; }

  DesiredLiveState enabled() const {
    DesiredLiveState s = DesiredLiveState::disabled();
    s.enabled = true;
    s.modelID = "medium";
    return s;
  }

  dispatch::VirtualTimeDriver driver;
  live::TimeSourceClock coreClock{driver};
  live::ScopedClock coreClockInstalled{coreClock};
  std::shared_ptr<simaudio::Server> server_;
  ca::BackendScope backend_;
  ca::AudioObjectID speakers = 0;
  TestDir dir;
  DeveloperConfiguration configuration;
  crashreporter::RecordingReporter reporter;
  LiveTelemetry telemetry{reporter, [] { return LiveHardwareProfile{}; }};
  LiveDiagnostics diagnostics{false};
  std::shared_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
  std::shared_ptr<foundation::RecordingLogSink> logs = std::make_shared<foundation::RecordingLogSink>();
  std::shared_ptr<dispatch::DeferredRunner> deferred;
  std::unique_ptr<LiveStemEngine> engine;
  std::shared_ptr<LiveSnapshotStream> stream;
  std::vector<LiveSnapshot> taken;
};

TEST_F(SystemEngine, AStartMutesCapturesAndPlaysTheSeparatedStemsThenOffRestoresTheSystemAudio) {
  engine->apply(enabled(), 0, nullptr);
  pump();
  for (int i = 0; i < 400 && lastPhase() != LivePhase::live && !taken.back().failureCode; ++i) run(10ms);
  std::cout << "published:\n";
  for (const auto& s : taken) std::cout << "  " << rawValue(s.phase) << " \"" << s.status << "\"\n";

  std::vector<std::string> distinct;
  for (const auto& s : statuses())
    if (distinct.empty() || distinct.back() != s) distinct.push_back(s);
  EXPECT_THAT(distinct, ElementsAre("off System audio is unchanged", "checking Checking Live reliability",
                                    "checking Checking Live reliability · system audio is muted",
                                    "checking Starting the audio route", "checking Verifying the Apple audio output",
                                    "ready Ready for audio", "buffering Audio is silent · buffering separated audio",
                                    "live Live separation is active"));
  ASSERT_EQ(lastPhase(), LivePhase::live);
  EXPECT_EQ(taken.back().audioDisposition, LiveAudioDisposition::separated);
  EXPECT_GT(taken.back().capturedFrames, 0u);
  EXPECT_GT(taken.back().playbackEpoch, 0u);

  // The speakers play the separated stems (their masks add up to 1: the source's level), and
  // nothing of the source itself while Live was preparing (the tap mutes it).
  const std::size_t heardBefore = server_->sinkFrames(speakers).size();
  run(300ms);
  const std::vector<float> heard = server_->sinkFrames(speakers);
  const std::uint32_t channels = server_->sinkChannels(speakers);
  ASSERT_GT(heard.size(), heardBefore + 4800 * channels);
  EXPECT_NEAR(heard[heard.size() - channels], 0.25f, 1e-3f);
  std::size_t silentFrames = 0;
  for (std::size_t i = 0; i < heardBefore; i += channels) silentFrames += heard[i] == 0.0f;
  EXPECT_GT(silentFrames, 48'000u) << "at least a second of silence while muted and buffering";

  engine->apply(DesiredLiveState::disabled(), 0, nullptr);
  run(50ms);  // the capture worker ends at its next poll, in virtual time
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back().phase, LivePhase::off);
  EXPECT_EQ(taken.back().audioDisposition, LiveAudioDisposition::system);
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u) << "released once the route let go of it";
}

}  // namespace
}  // namespace marlo::testing
