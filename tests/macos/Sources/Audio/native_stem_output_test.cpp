// The native stem output: generations, discards and discontinuities; playback accounting and
// stale epochs; the reports the session receives.
#include "native_output_fixture.h"

#include <functional>

#include "coreaudio/hardware.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;

// Current host time in nanoseconds, the clock that the accounting test compares with
// lastRenderTimeNs. Raw host ticks would not do, because a tick is not a nanosecond on every Mac.
std::uint64_t hostNowNs() { return ca::AudioConvertHostTimeToNanos(ca::AudioGetCurrentHostTime()); }

// Gives the TEST_F cases their suite name; each gets a fresh output and fake session, whose
// members it uses unqualified. The table below is a plain TEST under another name because
// GoogleTest does not allow TEST and TEST_F in one suite.
class NativeStemOutput : public NativeOutputFixture {};

// Every case starts from one 64-frame chunk of generation 1. The baselines are taken between
// prepare and act, so events and reports caused by prepare are not counted. Discontinuities are
// compared as a total, so a prepare step must not cause one.
TEST(NativeStemOutputTable, ResetsDiscardsAndGenerations) {
  struct Case {
    const char* name;
    std::function<void(OutputRig&)> prepare;  // after the first 64-frame chunk
    std::function<void(OutputRig&)> act;      // what is counted
    int events;
    int discontinuities;
    // Whether act led to at least one report; how many is not checked.
    bool reports;
    // Frames kept after act. The lead here is 1, so the limit is 1 + 64 = 65: the continuing write
    // brings 64 + 32 = 96 frames and the oldest 31 are dropped.
    std::uint64_t retained;
    std::uint64_t generation;
  };
  auto none = [](OutputRig&) {};
  // A write that breaks the sequence of the open generation raises a discontinuity. One that comes
  // after a discard, for an older generation or after a reset with zero channels is dropped
  // silently, without even a report. The zero-channel reset still moves the generation to 2.
  const Case cases[] = {
      {"equal reset", none, [](auto& t) { t.output.receiveReset(1, kRate, kChannels); }, 0, 0, false, 64, 1},
      {"lower reset", none, [](auto& t) { t.output.receiveReset(0, kRate, kChannels); }, 0, 0, false, 64, 1},
      {"higher reset", none, [](auto& t) { t.output.receiveReset(2, 48000, kChannels); }, 1, 0, true, 0, 2},
      {"continuing write", none, [](auto& t) { t.write(1, 64, 32); }, 1, 0, true, 65, 1},
      {"write after a discard", [](auto& t) { t.output.discardUntilNextGeneration(); },
       [](auto& t) { t.write(1, 0, 64); }, 0, 0, false, 0, 1},
      {"reset after a discard, then a write from 0", [](auto& t) { t.output.discardUntilNextGeneration(); },
       [](auto& t) { t.output.receiveReset(2, kRate, kChannels); t.write(2, 0, 64); }, 2, 0, true, 64, 2},
      {"gap", none, [](auto& t) { t.write(1, 74, 64); }, 0, 1, true, 64, 1},
      {"overlap", none, [](auto& t) { t.write(1, 32, 64); }, 0, 1, true, 64, 1},
      {"restart at 0", none, [](auto& t) { t.write(1, 0, 64); }, 0, 1, true, 64, 1},
      {"no frames", none, [](auto& t) { t.write(1, 64, 0); }, 0, 1, true, 64, 1},
      {"older generation", [](auto& t) { t.output.receiveReset(2, kRate, kChannels); },
       [](auto& t) { t.write(1, 0, 64); }, 0, 0, false, 0, 2},
      {"zero channels", [](auto& t) { t.output.receiveReset(2, kRate, 0); },
       [](auto& t) { t.write(2, 0, 64); }, 0, 0, false, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that its destructor resets the shared fake core before the next
    // case constructs its own rig.
    OutputRig rig;
    rig.write(1, 0, 64);
    c.prepare(rig);
    const LiveNativeStemTimeline before = rig.output.timeline();
    const std::size_t eventsBefore = rig.events.size();
    const std::size_t reportsBefore = rig.reportCount();
    c.act(rig);
    EXPECT_EQ(static_cast<int>(rig.events.size() - eventsBefore), c.events);
    EXPECT_EQ(rig.discontinuities, c.discontinuities);
    EXPECT_EQ(rig.reportCount() > reportsBefore, c.reports);
    EXPECT_EQ(rig.output.retainedFrameCount(), c.retained);
    EXPECT_EQ(rig.output.currentGeneration(), c.generation);
    if (c.discontinuities > 0) {
      const LiveNativeStemTimeline after = rig.output.timeline();
      EXPECT_EQ(after.nextFrame, before.nextFrame);
      EXPECT_EQ(after.chunks, before.chunks) << "a refused write leaves the timeline as it was";
    }
  }
}

// The epoch moves twice, once for the discard and once for the reset, though playback had already
// ended by then; hence *epoch + 2. The 32 rendered frames and their render time go back to zero,
// and the block set by the discard is lifted.
TEST_F(NativeStemOutput, AResetStartsTheGenerationAfreshAndAnnouncesIt) {
  write(1, 0, 64);
  const auto epoch = output.beginPlayback(1, 64);
  ASSERT_TRUE(epoch);
  output.markPlayedBack(1, *epoch, 32);
  output.setRunning(1, *epoch, true);
  output.discardUntilNextGeneration();

  output.receiveReset(2, 48000, kChannels);
  const auto status = output.status();
  EXPECT_EQ(status, (LiveNativeStemOutput::Status{2, 0, 0, 1, *epoch + 2, false, 0, 0, 0, 0, false, false, true}));
  EXPECT_EQ(fieldsOf(lastReport()), ReportFields(2, 0, 0, 0, 0, 0));
  // The first event is the chunk of the opening write and the second is the reset; the discard
  // itself sends none.
  ASSERT_EQ(events.size(), 2u);
  ASSERT_NE(events[1].asReset(), nullptr);
  EXPECT_EQ(*events[1].asReset(), (LiveNativeStemEvent::Reset{2, 48000, kChannels}));

  // Writes of the new generation are taken again from frame 0 at the new rate.
  write(2, 0, 16);
  ASSERT_EQ(events.size(), 3u);
  ASSERT_NE(events[2].asChunk(), nullptr);
  EXPECT_EQ(events[2].asChunk()->sampleRate, 48000u);
  EXPECT_EQ(events[2].asChunk()->sample(4, 15, 1), 15.0f + 4000.0f + 0.5f);
}

// Queued frames have two sources. Without playback they equal the retained frames; from
// beginPlayback on they start at the count passed in, grow with markScheduled and shrink with
// markPlayedBack, whatever the timeline does.
TEST_F(NativeStemOutput, AccountingMirrorsTheTimelineUntilPlaybackThenCountsScheduledMinusPlayed) {
  write(1, 0, 64);
  EXPECT_EQ(output.queuedFrameCount(), 64u);
  write(1, 64, 64);
  EXPECT_EQ(output.queuedFrameCount(), 65u) << "lead 1 + largest chunk 64 retained";
  // A larger lead does not bring back trimmed frames: 65 are left, two more writes make 193, and
  // the new limit of 100 + 64 cuts that to 164.
  output.configureLeadFrames(100);
  write(1, 128, 64);
  write(1, 192, 64);
  EXPECT_EQ(output.retainedFrameCount(), 164u);
  EXPECT_EQ(output.queuedFrameCount(), 164u);
  output.configureLeadFrames(10);
  EXPECT_EQ(output.retainedFrameCount(), 74u) << "a smaller lead trims at once";
  EXPECT_EQ(output.queuedFrameCount(), 74u);

  const auto epoch = output.beginPlayback(1, 50);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(output.queuedFrameCount(), 50u);
  write(1, 256, 64);
  EXPECT_EQ(output.queuedFrameCount(), 50u) << "no mirror while playing";
  output.markScheduled(1, *epoch, 64);
  EXPECT_EQ(output.queuedFrameCount(), 114u);

  // Host time is read on both sides of the call, so the render time must fall between the two
  // without the test knowing its exact value.
  const std::uint64_t before = hostNowNs();
  output.markPlayedBack(1, *epoch, 14);
  const std::uint64_t after = hostNowNs();
  auto s = output.status();
  EXPECT_EQ(s.queuedFrames, 100u);
  EXPECT_EQ(s.renderedFrames, 14u);
  EXPECT_GE(s.lastRenderTimeNs, before);
  EXPECT_LE(s.lastRenderTimeNs, after);

  // More played back than queued moves only what was queued.
  output.markPlayedBack(1, *epoch, 1000);
  s = output.status();
  EXPECT_EQ(s.queuedFrames, 0u);
  EXPECT_EQ(s.renderedFrames, 114u);
  // The 900 frames claimed beyond the queue are not reported as missing: that field stays 0.
  output.setRunning(1, *epoch, true);
  EXPECT_EQ(fieldsOf(lastReport()), ReportFields(1, 0, 114, 0, s.lastRenderTimeNs, 1));
}

// Each bookkeeping call must match both the current generation and the current epoch. The first
// group below has an old epoch, the second a wrong generation with a valid epoch, so each check is
// tested by itself.
TEST_F(NativeStemOutput, BookkeepingOfAStaleEpochOrGenerationChangesNothingButStillReports) {
  write(1, 0, 64);
  const auto old = output.beginPlayback(1, 64);
  ASSERT_TRUE(old);
  output.markPlayedBack(1, *old, 16);
  output.stopPlayback();
  const auto stopped = output.status();
  EXPECT_EQ(stopped.queuedFrames, 64u) << "stop mirrors the timeline again";
  EXPECT_EQ(stopped.playbackEpoch, *old + 1);

  const std::size_t reports = reportCount();
  output.markScheduled(1, *old, 10);
  output.markPlayedBack(1, *old, 10);
  output.setRunning(1, *old, true);
  EXPECT_FALSE(output.beginPlayback(2, 10)) << "not the current generation";
  const auto current = output.beginPlayback(1, 5);
  ASSERT_TRUE(current);
  output.markScheduled(2, *current, 10);
  output.markPlayedBack(0, *current, 10);
  output.setRunning(7, *current, true);
  auto s = output.status();
  EXPECT_EQ(s.queuedFrames, 5u);
  // The 16 frames played before the stop are still counted: neither stopPlayback nor a new
  // beginPlayback in the same generation clears them.
  EXPECT_EQ(s.renderedFrames, 16u);
  EXPECT_FALSE(s.isRunning);
  // Three calls with the old epoch, two beginPlayback calls, one of them refused, and three calls
  // with a wrong generation: each sends one report.
  EXPECT_EQ(reportCount(), reports + 8);

  // Running needs only matching counters, not active playback.
  output.stopPlayback();
  // Read again after the stop, which advanced the epoch; *current would be stale here and
  // setRunning would be ignored for that reason instead.
  const std::uint64_t epoch = output.status().playbackEpoch;
  output.setRunning(1, epoch, true);
  EXPECT_TRUE(output.status().isRunning);
  output.markScheduled(1, epoch, 10);
  EXPECT_EQ(output.queuedFrameCount(), 64u) << "scheduling needs active playback";
}

// A discard empties the timeline and the queue, ends playback and advances the epoch, but the
// generation stays 1, with its 40 rendered frames and last render time.
TEST_F(NativeStemOutput, ADiscardKeepsWhatWasRenderedAndBlocksWritesUntilANewGeneration) {
  write(1, 0, 64);
  const auto epoch = output.beginPlayback(1, 64);
  ASSERT_TRUE(epoch);
  output.markPlayedBack(1, *epoch, 40);
  output.setRunning(1, *epoch, true);
  const std::uint64_t rendered = output.status().lastRenderTimeNs;

  output.discardUntilNextGeneration();
  EXPECT_EQ(output.status(), (LiveNativeStemOutput::Status{1, 0, 0, 1, *epoch + 1, false, 0, 40, 0, rendered, false, true, true}));
  EXPECT_EQ(fieldsOf(lastReport()), ReportFields(1, 0, 40, 0, rendered, 0));
  EXPECT_FALSE(output.latestWindow(1, 1));
  // One write restarts at 0 and the other continues from 64. Both are dropped without a
  // discontinuity, so the position of a write does not matter while the block holds.
  write(1, 0, 64);
  write(1, 64, 64);
  EXPECT_EQ(output.retainedFrameCount(), 0u);
  EXPECT_EQ(discontinuities, 0);
}

// Clearing also ends active playback, which advances the epoch. The continuing write, the gap and
// the reset that follow would each have called a handler; the one recorded event is from the first
// write.
TEST_F(NativeStemOutput, ClearingTheHandlersStopsEventsAndPlayback) {
  write(1, 0, 64);
  const auto epoch = output.beginPlayback(1, 64);
  ASSERT_TRUE(epoch);
  output.clearHandler();
  EXPECT_FALSE(output.status().playbackActive);
  EXPECT_EQ(output.status().playbackEpoch, *epoch + 1);
  write(1, 64, 64);
  write(1, 1000, 64);
  output.receiveReset(2, kRate, kChannels);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(discontinuities, 0);
  // The reset still took effect without handlers: it emptied the timeline, which the queue mirrors
  // again now that playback is over.
  EXPECT_EQ(output.queuedFrameCount(), 0u);
}

// With a lead of 100 the limit is 164, so all 128 frames stay. A window of 100 fits, 129 is one
// too many, and generation 2 is refused whatever the length.
TEST_F(NativeStemOutput, LatestWindowOnlyForTheCurrentGeneration) {
  output.configureLeadFrames(100);
  write(1, 0, 64);
  write(1, 64, 64);
  EXPECT_TRUE(output.latestWindow(1, 100));
  EXPECT_FALSE(output.latestWindow(2, 100));
  EXPECT_FALSE(output.latestWindow(1, 129));
}

TEST_F(NativeStemOutput, TheCallbacksIgnoreANullContextOrNullSamples) {
  const std::size_t reports = reportCount();
  const std::vector<float> planes = stemPlanes(0, 64);
  LiveNativeStemOutput::receiveNativeStemReset(nullptr, 9, kRate, kChannels);
  LiveNativeStemOutput::receiveNativeStemWrite(nullptr, 1, 0, 64, planes.data());
  LiveNativeStemOutput::receiveNativeStemWrite(&output, 1, 0, 64, nullptr);
  EXPECT_EQ(reportCount(), reports);
  EXPECT_EQ(output.retainedFrameCount(), 0u);
  EXPECT_EQ(discontinuities, 0);

  // The same write with a valid context and samples is accepted, which shows that the calls above
  // were ignored because of their null arguments.
  const LiveNativeStemOutputCallbacks callbacks = output.callbacks();
  callbacks.on_write(callbacks.context, 1, 0, 64, planes.data());
  EXPECT_EQ(output.retainedFrameCount(), 64u);
  EXPECT_EQ(events.size(), 1u);
}

// The handler throws for the chunk and again for the reset. An exception leaving either callback
// would fail the test, and the generation must reach 2 even though its announcement threw.
TEST_F(NativeStemOutput, AThrowingHandlerDoesNotEscapeTheCallback) {
  output.setHandlers([](const LiveNativeStemEvent&) { throw std::runtime_error("handler"); }, nullptr);
  const std::vector<float> planes = stemPlanes(0, 64);
  const LiveNativeStemOutputCallbacks callbacks = output.callbacks();
  callbacks.on_write(callbacks.context, 1, 0, 64, planes.data());
  callbacks.on_reset(callbacks.context, 2, kRate, kChannels);
  EXPECT_EQ(output.currentGeneration(), 2u);
}

}  // namespace
}  // namespace marlo::testing
