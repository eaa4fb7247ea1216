// The program's engine (makeLiveSystemEngine: the real capture, monitor, arbitration and stem
// playback graph) over the simulated server and the fake session, on one virtual-time driver.
// The default output plays a constant source; the fake session separates what the muted capture
// hands it and the graph plays it back on the device.
#pragma once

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

using namespace std::chrono_literals;

// Puts the complete system engine on simulated hardware and lets a test move time by hand. A test
// calls apply, then run or pump, which advance the driver, carry out deferred work and collect new
// snapshots into taken; the helpers read their answers from there. Nothing reaches taken without a
// pump, so a check made straight after apply sees the old state. The fake core and the audio
// faults are shared state, reset on both sides of each test.
class SystemEngine : public ::testing::Test {
 protected:
  static simaudio::Server::Config serverConfig(dispatch::VirtualTimeDriver& driver) {
    simaudio::Server::Config c;
    c.driver = &driver;
    return c;
  }

  // server_ is built from driver and backend_ from server_, which works because the members are
  // declared in that order.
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
    // A constant level makes the loop seamless, and a test can compare any played frame with 0.25
    // without knowing its position in the source.
    source.frames.assign(2 * 48'000, 0.25f);
    source.sampleRate = 48'000;
    source.loop = true;
    std::string error;
    ASSERT_NE(server_->addSource(source, &error), 0) << error;

    // Work given to this runner waits until runAll is called, so it happens on the test's thread
    // at a point that pump chooses.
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
    // Subscribed before a test can call apply, so the first pump records the initial off snapshot
    // and taken starts with it.
    stream = engine->snapshots();
    pump();
  }

  void TearDown() override {
    driver.release();  // the capture worker sleeps on the driver
    engine.reset();
    // Runs what is still deferred after the engine is gone, so that work holding a session can let
    // go of it before the count below.
    deferred->runAll();
    EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u);
    fakelive::FakeLiveCore::shared().reset();
    av::faults::resetFaults();
  }

  void pump() {
    // Advancing by zero runs what is already due without moving the clock. That can defer more
    // work, and deferred work can make more due, so the two alternate until a round finds nothing
    // deferred. The advance after the loop comes before the drain, so late deliveries are
    // collected too.
    for (;;) {
      driver.advance(0ms);
      if (deferred->runAll() == 0) break;
    }
    driver.advance(0ms);
    const auto fresh = stream->drain();
    taken.insert(taken.end(), fresh.begin(), fresh.end());
  }
  void run(dispatch::Duration d) {
    // Time moves in slices of at most 10 ms with a pump after each, so deferred work is not held
    // back until the end. For 25 ms the slices are 10, 10 and 5; left then falls to -5 and the
    // loop ends.
    for (dispatch::Duration left = d; left > dispatch::Duration::zero(); left -= 10ms) {
      driver.advance(std::min<dispatch::Duration>(left, 10ms));
      pump();
    }
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    // Phase and status are joined by a space, as in "off System audio is unchanged", so one string
    // comparison covers both.
    for (const auto& s : taken) out.push_back(std::string(rawValue(s.phase)) + " " + s.status);
    return out;
  }
  // Before anything has been collected the answer is off, which spares callers the check for an
  // empty list.
  LivePhase lastPhase() const { return taken.empty() ? LivePhase::off : taken.back().phase; }

  DesiredLiveState enabled() const {
    DesiredLiveState s = DesiredLiveState::disabled();
    s.enabled = true;
    s.modelID = "medium";
    return s;
  }

  // Declared first and so destroyed last: the clock, the server and the engine all work on this
  // driver.
  dispatch::VirtualTimeDriver driver;
  live::TimeSourceClock coreClock{driver};
  // Installs the clock above for as long as the fixture lives, which puts code that reads the live
  // clock on the same virtual time as the engine.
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
  // Grows over the whole test and is never cleared here, so statuses() gives the full history.
  std::vector<LiveSnapshot> taken;
};

}  // namespace marlo::testing
