// Scheduling, activation and stopping, checked where it matters: in the simulated device's sink,
// sample by sample, and in the native output's accounting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Fakes/FakeLivePitchShift.h"
#include "playback_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Kind = MacSystemAudioRouteChangeKind;

std::vector<std::size_t> nonZeroFrames(const std::vector<float>& left) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (left[i] != 0.0f) out.push_back(i);
  return out;
}

// The click test: the window's first frame is heard at the start time plus the device latency;
// a chunk that continues the window plays at player sample time = lead, right after it.
TEST(StemScheduling, TheWindowStartsTwentyMillisecondsAfterActivationAndTheNextChunkFollowsSampleExactly) {
  PlaybackRig rig;
  rig.configure();
  const std::uint64_t lead = rig.lead();
  ASSERT_EQ(lead, 4800u);
  // 6000 frames: the window is [1200, 6000). A click on its first frame and one just before it.
  rig.capture(6000, 0.0f, {{1199, 0.5f}, {1200, 1.0f}});
  rig.driver.advance(7ms);
  ASSERT_TRUE(rig.graph->activate());
  EXPECT_TRUE(rig.graph->playerStarted());
  EXPECT_EQ(rig.graph->playbackStartedAtNs(), PlaybackRig::hostNowNs());
  EXPECT_EQ(rig.graph->activePlaybackEpoch(), rig.session->nativeOutput()->status().playbackEpoch);
  const std::uint64_t startNs = rig.graph->playbackStartedAtNs() + 20'000'000;
  // The next block continues the window: its first frame is generation frame 6000.
  rig.capture(1000, 0.0f, {{0, 1.0f}});
  rig.driver.advance(300ms);

  const std::vector<float> left = rig.sinkLeft();
  const std::int64_t first = rig.sinkIndexOf(startNs);
  ASSERT_THAT(nonZeroFrames(left), ElementsAre(static_cast<std::size_t>(first), static_cast<std::size_t>(first) + lead));
  EXPECT_GT(left[first], 0.0f);  // still inside the 20 ms master ramp
  EXPECT_EQ(left[first + lead], 1.0f);
  EXPECT_THAT(rig.changes(), IsEmpty());
  // Everything scheduled has been played back.
  const auto status = rig.session->nativeOutput()->status();
  EXPECT_EQ(status.queuedFrames, 0u);
  EXPECT_EQ(status.renderedFrames, lead + 1000);
  EXPECT_TRUE(status.isRunning);
}

TEST(StemScheduling, ActivationWithoutAWholeLeadRetainedChangesOnlyTheLead) {
  PlaybackRig rig;
  rig.configure();
  rig.fake().update([](fakelive::SessionFields& f) { f.targetDelayFrames = 6000; });
  rig.capture(5990);
  const auto output = rig.session->nativeOutput();
  auto before = output->status();
  const std::size_t reports = rig.fake().reports().size();
  EXPECT_FALSE(rig.graph->activate());
  before.minimumLeadFrames = 6000;
  EXPECT_EQ(output->status(), before);
  EXPECT_FALSE(rig.graph->playerStarted());
  EXPECT_EQ(rig.fake().reports().size(), reports + 1);  // the lead's own report
  // Ten frames later it activates.
  rig.capture(10);
  EXPECT_TRUE(rig.graph->activate());
  EXPECT_EQ(output->status().queuedFrames, 6000u);
  EXPECT_TRUE(rig.graph->activate());  // playing already
}

TEST(StemScheduling, IncomingChunksAreTrimmedAgainstWhatIsScheduledAndGapsAreRefused) {
  PlaybackRig rig;
  rig.configure();
  rig.capture(6000);
  ASSERT_TRUE(rig.graph->activate());
  const auto output = rig.session->nativeOutput();
  const std::uint64_t g = output->currentGeneration(), e = 6000, lead = 4800;
  auto value = [](std::uint64_t frame) { return static_cast<float>(frame + 1) / 65536.0f; };
  auto send = [&](std::uint64_t start, std::uint32_t frames) {
    rig.graph->enqueue(LiveNativeStemEvent::chunk(makeChunk(g, 48000, start, frames, value)));
    rig.driver.settle();
  };
  auto positions = [&] {
    const auto s = rig.graph->playbackState();
    return std::tuple(s.nextSourceFrame, s.nextPresentationFrame, output->status().queuedFrames);
  };
  const std::uint64_t startNs = rig.graph->playbackStartedAtNs() + 20'000'000;

  send(e - 200, 200);  // inside the window: ignored
  EXPECT_EQ(positions(), std::tuple(e, lead, lead));
  send(e - 100, 500);  // overlaps the window by 100 frames: the other 400 are scheduled
  EXPECT_EQ(positions(), std::tuple(e + 400, lead + 400, lead + 400));
  EXPECT_THAT(rig.changes(), IsEmpty());
  send(e + 500, 100);  // 100 frames missing
  send(e + 600, 100);  // continues the refused chunk, not what was scheduled
  EXPECT_EQ(positions(), std::tuple(e + 400, lead + 400, lead + 400));
  const MacSystemAudioRouteChange gap{Kind::nativeOutputDiscontinuity, 0, kNativeFramesNotContiguous};
  EXPECT_EQ(rig.changes(), (std::vector{gap, gap}));
  // Another generation's frames are not this playback's.
  rig.graph->enqueue(LiveNativeStemEvent::chunk(makeChunk(g + 1, 48000, e + 400, 10, value)));
  rig.driver.settle();
  EXPECT_EQ(positions(), std::tuple(e + 400, lead + 400, lead + 400));
  EXPECT_EQ(rig.changes().size(), 2u);

  // The 400 frames follow the window without a gap, from the overlapping chunk's 101st frame.
  rig.driver.advance(300ms);
  const std::vector<float> left = rig.sinkLeft();
  const std::int64_t at = rig.sinkIndexOf(startNs) + static_cast<std::int64_t>(lead);
  EXPECT_EQ(left[at - 1], 0.0f);
  std::vector<float> heard(left.begin() + at, left.begin() + at + 401);
  std::vector<float> want;
  for (std::uint64_t f = e; f < e + 400; ++f) want.push_back(value(f));
  want.push_back(0.0f);
  EXPECT_EQ(heard, want);
}

TEST(StemScheduling, AResetStopsPlaybackAndIsReportedOnlyWhilePlaying) {
  for (const bool playing : {true, false}) {
    PlaybackRig rig;
    rig.configure();
    rig.capture(6000, 0.1f);
    if (playing) {
      ASSERT_TRUE(rig.graph->activate());
    }
    rig.driver.advance(50ms);
    rig.session->calls().notifyCaptureDiscontinuity(rig.session->raw());
    rig.capture(480, 0.1f);  // the block that carries the discontinuity opens generation 2
    EXPECT_EQ(rig.graph->playbackState().activeGeneration, 2u) << playing;
    EXPECT_FALSE(rig.graph->playerStarted());
    EXPECT_EQ(rig.graph->activePlaybackEpoch(), 0u);
    EXPECT_EQ(rig.graph->playbackStartedAtNs(), 0u);
    EXPECT_EQ(rig.graph->masterMixer()->outputVolume(), 0.0f);
    const auto want = playing ? std::vector{MacSystemAudioRouteChange{Kind::nativeOutputGenerationReset, 0,
                                                                       kGenerationResetDuringPlayback}}
                              : std::vector<MacSystemAudioRouteChange>{};
    EXPECT_EQ(rig.changes(), want) << playing;
    // The new generation activates once it has a lead of its own.
    rig.capture(4800, 0.1f);
    EXPECT_TRUE(rig.graph->activate()) << playing;
  }
}

TEST(StemScheduling, AResetToAnotherFormatIsADiscontinuity) {
  PlaybackRig rig;
  rig.configure();
  rig.capture(6000, 0.1f);
  ASSERT_TRUE(rig.graph->activate());
  rig.session->nativeOutput()->receiveReset(7, 44100, 2);
  rig.driver.settle();
  EXPECT_FALSE(rig.graph->playerStarted());
  EXPECT_EQ(rig.changes(), (std::vector{MacSystemAudioRouteChange{Kind::nativeOutputDiscontinuity, 0, kNativeOutputFormatChanged}}));
  EXPECT_EQ(rig.graph->playbackState().activeGeneration, 1u);  // kept from the activation
}

TEST(StemScheduling, ARefusedWriteIsReportedFromTheWritingThread) {
  PlaybackRig rig;
  rig.configure();
  rig.capture(1000);
  rig.fake().gapNextWrite(10);
  rig.capture(1000);
  EXPECT_EQ(rig.changes(), (std::vector{MacSystemAudioRouteChange{Kind::nativeOutputDiscontinuity, 0, kNativeOutputLostContinuity}}));
}

TEST(StemScheduling, StopPlaybackReturnsToSilenceAndDoesNothingWhenIdle) {
  PlaybackRig rig;
  rig.configure();
  rig.capture(6000, 0.1f);
  const std::size_t reports = rig.fake().reports().size();
  rig.graph->stopPlayback();
  EXPECT_EQ(rig.fake().reports().size(), reports);  // the output was not touched

  ASSERT_TRUE(rig.graph->activate());
  rig.driver.advance(40ms);
  MacNativeMix mix;
  mix.stemGains = {0.0f};
  rig.graph->setMix(mix, 1000.0);  // a long stem ramp in progress
  rig.graph->stopPlayback();
  EXPECT_FALSE(rig.graph->playerStarted());
  EXPECT_EQ(rig.graph->activePlaybackEpoch(), 0u);
  EXPECT_FALSE(rig.session->nativeOutput()->status().playbackActive);
  const auto state = rig.graph->playbackState();
  EXPECT_EQ(state.stemMixer.rampFramesRemaining, 0);
  EXPECT_EQ(state.stemMixer.currentGains, state.stemMixer.targetGains);
  EXPECT_EQ(state.nextSourceFrame, 0u);
  EXPECT_EQ(state.nextPresentationFrame, 0u);
  // The player was stopped: from a little later on, the device is silent.
  rig.driver.advance(20ms);
  const std::size_t from = rig.sinkLeft().size();
  rig.driver.advance(100ms);
  const std::vector<float> left = rig.sinkLeft();
  EXPECT_THAT(nonZeroFrames(std::vector<float>(left.begin() + from, left.end())), IsEmpty());
}

TEST(StemScheduling, MixingFailuresBecomePitchProcessingFailures) {
  // Activation: the window's buffer cannot be allocated; playback is stopped again.
  {
    PlaybackRig rig;
    rig.configure();
    rig.capture(6000, 0.1f);
    av::faults::failNextBufferAllocations(1);
    EXPECT_FALSE(rig.graph->activate());
    EXPECT_FALSE(rig.graph->playerStarted());
    EXPECT_FALSE(rig.session->nativeOutput()->status().playbackActive);
    EXPECT_EQ(rig.changes(), (std::vector{MacSystemAudioRouteChange{Kind::pitchProcessingFailure, 0, kMixedBufferAllocationFailed}}));
    EXPECT_TRUE(rig.graph->activate());
  }
  // A chunk the pitch processor fails on is not scheduled, which leaves a gap.
  {
    auto factory = std::make_shared<fakes::FakeLivePitchShiftProviderFactory>();
    PlaybackRig rig({.factory = factory});
    MacNativeMix mix;
    mix.pitchShiftSemitones = 1;
    rig.configure(mix);
    rig.capture(6000, 0.1f);
    ASSERT_TRUE(rig.graph->activate());
    EXPECT_GE(factory->record()->calls().resets, 1);
    factory->record()->failNextProcess(LiveError::message("shift failed"));
    rig.capture(480, 0.1f);
    rig.capture(480, 0.1f);
    const MacSystemAudioRouteChange gap{Kind::nativeOutputDiscontinuity, 0, kNativeFramesNotContiguous};
    EXPECT_EQ(rig.changes(), (std::vector{MacSystemAudioRouteChange{Kind::pitchProcessingFailure, 0, "shift failed"}, gap, gap}));
  }
}

}  // namespace
}  // namespace marlo::testing
