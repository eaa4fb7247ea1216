// The playback graph's configuration, faults, level tap, configuration-change reporting, stop and
// mix changes, over the simulated server on virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Fakes/FakeLivePitchShift.h"
#include "avfaudio/error.h"
#include "playback_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Kind = MacSystemAudioRouteChangeKind;

float masterVolume(const MacStemPlaybackGraph& graph) {
  const auto mixer = graph.masterMixer();
  const auto volume = MacStemPlaybackGraph::outputVolumeParameter(mixer->auAudioUnit());
  return volume ? volume->value() : mixer->outputVolume();
}

TEST(PlaybackGraph, ConfigureStartsASilentGraph) {
  PlaybackRig rig;
  rig.configure();
  EXPECT_EQ(rig.graph->session(), rig.session);
  EXPECT_EQ(rig.graph->nativeOutput(), rig.session->nativeOutput());
  ASSERT_NE(rig.graph->masterMixer(), nullptr);
  EXPECT_EQ(masterVolume(*rig.graph), 0.0f);
  EXPECT_FALSE(rig.graph->playerStarted());
  EXPECT_EQ(rig.graph->configuredPitchShiftLatencyMs(), 0.0);
  EXPECT_EQ(rig.graph->configuredPitchShiftProvider(), std::nullopt);
  EXPECT_EQ(rig.session->nativeOutput()->status().minimumLeadFrames, 4800u);
  // (48 latency + 96 safety + 480 buffer) / 48 kHz
  EXPECT_DOUBLE_EQ(rig.graph->masterMixer()->outputPresentationLatency(), 0.013);
  EXPECT_THAT(rig.changes(), IsEmpty());
}

// One heartbeat per tap buffer: 480 frames for a device described at 48 kHz, 1 frame at 50 Hz
// (the device itself runs at 48 kHz either way).
TEST(PlaybackGraph, TheTapBufferIsAHundredthOfTheDescribedRate) {
  for (auto [described, perHundredMs] : {std::pair{48000u, 10.0}, std::pair{50u, 4800.0}}) {
    PlaybackRig rig;
    OutputDeviceDescriptor d = rig.descriptor();
    d.sampleRate = described;
    rig.configure(d, {});
    rig.driver.advance(50ms);
    const std::uint64_t before = rig.fake().heartbeatCount();
    rig.driver.advance(100ms);
    EXPECT_EQ(static_cast<double>(rig.fake().heartbeatCount() - before), perHundredMs) << described;
  }
}

TEST(PlaybackGraph, TheTapReportsThePeakOfWhatTheMixerRenders) {
  PlaybackRig rig;
  rig.configure();
  rig.capture(6000, -0.25f);
  ASSERT_TRUE(rig.graph->activate());
  rig.driver.advance(60ms);
  EXPECT_FLOAT_EQ(rig.fake().peak(), 0.25f);  // the steady level's magnitude, after the 20 ms master ramp
  rig.driver.advance(100ms);                  // the window (100 ms) has played out: silence
  EXPECT_FLOAT_EQ(rig.fake().peak(), 0.0f);
}

// Configure failures, each in a fresh rig; the graph is discarded afterwards, as the route does.
TEST(PlaybackGraph, ConfigureFailuresThrowTheirErrors) {
  auto zeroRate = fakelive::fakeLiveSessionCalls();
  zeroRate.outputSampleRate = [](const LiveSession*) noexcept -> std::uint32_t { return 0; };
  auto refusing = std::make_shared<fakes::FakeLivePitchShiftProviderFactory>();
  struct Case {
    std::string name;
    PlaybackRigOptions options;
    std::function<void(PlaybackRig&)> arrange;
    std::int64_t shift;
    std::string want;
  };
  const std::vector<Case> cases{
      {"output rate 0", {.calls = zeroRate}, {}, 0, kInvalidStereoOutputFormat},
      {"key shift with the shipped factory", {}, {}, 1, kPitchShiftingUnavailable},
      {"processor refuses the shift", {.factory = refusing},
       [&](PlaybackRig&) { refusing->record()->failNextSetSemitones(LiveError::message("no such key")); }, 2, "no such key"},
      {"device refused", {}, [](PlaybackRig&) { av::faults::failNextSetDeviceID(-10851); }, 0,
       "The operation couldn’t be completed. (OSStatus error -10851.)"},
      {"no output channels", {}, [](PlaybackRig& r) { r.server->setStreamConfiguration(r.device, 0); }, 0, kNoOutputChannels},
      {"engine start refused", {}, [](PlaybackRig&) { av::faults::failNextEngineStart(1852990585); }, 0,
       "The operation couldn’t be completed. (OSStatus error 1852990585.)"},
  };
  for (const Case& c : cases) {
    PlaybackRig rig(c.options);
    if (c.arrange) c.arrange(rig);
    MacNativeMix mix;
    mix.pitchShiftSemitones = c.shift;
    std::string got = "(nothing thrown)";
    try {
      rig.configure(mix);
    } catch (const LiveError& e) {
      got = e.description();
    } catch (const PlatformError& e) {
      got = e.description();
      EXPECT_EQ(e.domain(), av::kOSStatusErrorDomain) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
    // Discarding the partly built graph releases it: the output's handlers are gone.
    rig.graph.reset();
    rig.capture(100);
    EXPECT_EQ(rig.session.use_count(), 1) << c.name;
  }
}

TEST(PlaybackGraph, AConfigurationChangeIsReportedOnlyOnceTheStartHasSettled) {
  for (auto [after, reported] : {std::pair{300ms, false}, std::pair{600ms, true}}) {
    PlaybackRig rig;
    rig.configure();
    rig.driver.advance(after);
    rig.server->setBufferFrames(rig.device, 256);  // the engine stops and posts the change
    rig.driver.settle();
    const std::vector<MacSystemAudioRouteChange> want =
        reported ? std::vector{MacSystemAudioRouteChange{Kind::engineConfiguration, rig.device, std::nullopt}}
                 : std::vector<MacSystemAudioRouteChange>{};
    EXPECT_EQ(rig.changes(), want) << after.count() << " ms";
  }
}

TEST(PlaybackGraph, StopWhenNeverConfiguredChangesNothing) {
  PlaybackRig rig;
  rig.graph->stop();
  rig.graph->stop();
  EXPECT_EQ(rig.graph->session(), nullptr);
  EXPECT_EQ(rig.graph->masterMixer(), nullptr);
  const auto state = rig.graph->playbackState();
  EXPECT_EQ(state.mix, MacNativeMix{});
  EXPECT_EQ(state.stemMixer, LiveStemMixer{});
  EXPECT_FALSE(rig.graph->activate());
}

TEST(PlaybackGraph, StopTearsDownAndKeepsTheMix) {
  PlaybackRig rig;
  MacNativeMix mix;
  mix.stemGains = {0.5f};
  rig.configure(mix);
  rig.capture(6000, 0.1f);
  ASSERT_TRUE(rig.graph->activate());
  rig.driver.advance(50ms);
  rig.graph->stop();
  EXPECT_FALSE(rig.graph->playerStarted());
  EXPECT_EQ(rig.graph->activePlaybackEpoch(), 0u);
  EXPECT_EQ(rig.graph->session(), nullptr);
  EXPECT_EQ(rig.graph->nativeOutput(), nullptr);
  EXPECT_EQ(rig.graph->masterMixer(), nullptr);
  EXPECT_FALSE(rig.session->nativeOutput()->status().playbackActive);
  EXPECT_EQ(rig.graph->playbackState().mix, mix);
  // Nothing plays or reports any more; the session is the test's alone.
  const std::uint64_t heartbeats = rig.fake().heartbeatCount();
  rig.capture(1000, 0.1f);
  rig.driver.advance(50ms);
  EXPECT_EQ(rig.fake().heartbeatCount(), heartbeats);
  EXPECT_EQ(rig.session.use_count(), 1);
  EXPECT_THAT(rig.changes(), IsEmpty());
}

TEST(PlaybackGraph, SetMixRampsStemsAndMasterAndClampsTheMaster) {
  PlaybackRig rig({.device = {.sampleRate = 44100, .bufferFrames = 441}, .sessionRate = 44100});
  rig.configure();
  MacNativeMix mix;
  mix.stemGains = {0.0f, 0.5f};
  mix.masterGain = 1.7f;
  rig.graph->setMix(mix, 5.0);
  auto state = rig.graph->playbackState();
  EXPECT_EQ(state.stemMixer.rampFramesRemaining, 220);  // 220.5 truncated
  EXPECT_THAT(state.stemMixer.targetGains, ElementsAre(0.0f, 0.5f, 1.0f, 1.0f, 1.0f));
  EXPECT_THAT(state.stemMixer.currentGains, ElementsAre(1.0f, 1.0f, 1.0f, 1.0f, 1.0f));
  EXPECT_EQ(state.mix, mix);
  EXPECT_EQ(masterVolume(*rig.graph), 1.0f);

  mix.masterGain = -1.0f;
  rig.graph->setMix(mix, 0.0);
  state = rig.graph->playbackState();
  EXPECT_EQ(state.stemMixer.rampFramesRemaining, 0);
  EXPECT_EQ(state.stemMixer.currentGains, state.stemMixer.targetGains);
  EXPECT_EQ(masterVolume(*rig.graph), 0.0f);
}

TEST(PlaybackGraph, TurningTheKeyShiftOnIsLeftToARebuild) {
  PlaybackRig rig;
  rig.configure();
  MacNativeMix mix;
  mix.stemGains = {0.25f};
  mix.pitchShiftSemitones = 2;
  rig.graph->setMix(mix, 0.0);
  const auto state = rig.graph->playbackState();
  EXPECT_EQ(state.mix.pitchShiftSemitones, 0);
  EXPECT_THAT(state.mix.stemGains, ElementsAre(0.25f));
  EXPECT_THAT(rig.changes(), IsEmpty());
}

TEST(PlaybackGraph, APitchProcessorTakesKeyChangesAndARefusalKeepsTheStoredGains) {
  auto factory = std::make_shared<fakes::FakeLivePitchShiftProviderFactory>();
  PlaybackRig rig({.factory = factory});
  MacNativeMix mix;
  mix.pitchShiftSemitones = 2;
  rig.configure(mix);
  EXPECT_EQ(rig.graph->configuredPitchShiftProvider(), "Fake Pitch Shift");
  EXPECT_DOUBLE_EQ(rig.graph->configuredPitchShiftLatencyMs(), 10.0);  // 480 frames at 48 kHz

  MacNativeMix louder = mix;
  louder.pitchShiftSemitones = -3;
  louder.masterGain = 0.5f;
  rig.graph->setMix(louder, 0.0);
  EXPECT_EQ(rig.graph->playbackState().mix, louder);

  factory->record()->failNextSetSemitones(LiveError::message("key out of range"));
  MacNativeMix refused = louder;
  refused.pitchShiftSemitones = 6;
  refused.stemGains = {0.0f};
  refused.masterGain = 0.9f;
  rig.graph->setMix(refused, 0.0);
  const auto state = rig.graph->playbackState();
  EXPECT_EQ(state.mix, louder);  // nothing of the refused mix is stored
  EXPECT_EQ(masterVolume(*rig.graph), 0.5f);
  EXPECT_THAT(factory->record()->calls().semitones, ElementsAre(2, -3, 6));
  EXPECT_EQ(rig.changes(), (std::vector{MacSystemAudioRouteChange{Kind::pitchProcessingFailure, 0, "key out of range"}}));

  rig.graph->stop();
  EXPECT_EQ(rig.graph->configuredPitchShiftProvider(), std::nullopt);
  EXPECT_EQ(rig.graph->configuredPitchShiftLatencyMs(), 0.0);
}

// The master ramp and stem ramp as heard: a steady level of 0.5, then the stems ramp to 0 over
// 220 frames (219 levels between), then back, then the master ramps to 0 over 221 frames (220
// between); without the mixer's volume parameter the master jumps.
TEST(PlaybackGraph, StemAndMasterRampsAreHeardFrameByFrame) {
  for (const bool parameter : {true, false}) {
    PlaybackRig rig({.device = {.sampleRate = 44100, .bufferFrames = 441}, .sessionRate = 44100, .targetDelayFrames = 4410});
    av::faults::setMixerOutputVolumeParameterAvailable(parameter);
    rig.configure();
    rig.capture(4410, 0.5f);
    rig.driver.advance(10ms);  // the silent master has been rendered: the ramp starts from 0
    ASSERT_TRUE(rig.graph->activate());
    rig.driver.advance(50ms);
    MacNativeMix silentStems;
    silentStems.stemGains = {0, 0, 0, 0, 0};
    rig.graph->setMix(silentStems, 5.0);
    rig.capture(2000, 0.5f);
    rig.graph->setMix({}, 0.0);
    rig.capture(4000, 0.5f);  // heard from about 165 ms after the activation to 256 ms
    rig.driver.advance(150ms);
    MacNativeMix silentMaster;
    silentMaster.masterGain = 0.0f;
    rig.graph->setMix(silentMaster, 5.0);
    rig.driver.advance(100ms);

    // Lengths of the runs of levels strictly between silence and the steady level.
    std::vector<std::size_t> runs;
    std::size_t run = 0;
    for (float x : rig.sinkLeft()) {
      if (x > 0.0f && x < 0.5f) {
        ++run;
      } else if (run != 0) {
        runs.push_back(run);
        run = 0;
      }
    }
    // Without the parameter the activation ramp is a jump too.
    if (parameter) {
      ASSERT_EQ(runs.size(), 3u) << ::testing::PrintToString(runs);
      EXPECT_EQ(runs[1], 219u);
      EXPECT_EQ(runs[2], 220u);
    } else {
      EXPECT_THAT(runs, ElementsAre(219u));
    }
  }
}

}  // namespace
}  // namespace marlo::testing
