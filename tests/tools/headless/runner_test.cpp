// marlo-live-headless's pieces that need no engine: its options, the demo clip and the
// snapshots file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Alignment.h"
#include "HeadlessAudio.h"
#include "RunLog.h"
#include "RunOptions.h"
#include "SnapshotRecorder.h"
#include "dispatch/clock.h"

namespace headless {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Supplies the three options a simulated run has to have, so each case lists only what it adds.
// The result holds either the parsed RunOptions or a UsageError.
auto parse(std::vector<std::string> extra) {
  std::vector<std::string> a{"--demo", "d.wav", "--speaker", "s.wav", "--snapshots", "s.jsonl"};
  // The extras go last, so a case that ends in an option name, such as --seconds alone, leaves the
  // parser no value to read after it.
  a.insert(a.end(), extra.begin(), extra.end());
  return parseRunOptions(a);
}

TEST(RunOptionsTest, DefaultsAndEveryOption) {
  const auto plain = parse({});
  // The streamed message is evaluated only when the assertion fails. On success the variant holds
  // RunOptions, and std::get<UsageError> would throw.
  ASSERT_TRUE(std::holds_alternative<RunOptions>(plain)) << std::get<UsageError>(plain).message;
  const auto& d = std::get<RunOptions>(plain);
  EXPECT_EQ(d.rate, 48000);
  EXPECT_EQ(d.bufferFrames, 512u);
  EXPECT_EQ(d.latencyFrames, 480u);
  EXPECT_EQ(d.safetyFrames, 64u);
  EXPECT_TRUE(d.chunk.isAutomatic());
  EXPECT_EQ(d.session, SessionKind::core);
  EXPECT_EQ(d.clock, ClockKind::realtime);

  // --clock virtual is accepted here only because --session fake goes with it. The gain of 1.5 and
  // the latency of 0 also show that a stem may be boosted above 1 and that latency, unlike the
  // buffer size, may be zero.
  const auto all = parse({"--before", "0.5", "--seconds", "3", "--after", "2", "--model", "karaoke", "--gain",
                          "vocals=0", "--gain", "instrumental=1.5", "--master", "0.8", "--chunk", "chunk8X", "--session",
                          "fake", "--clock", "virtual", "--rate", "44100", "--buffer", "256", "--latency", "0",
                          "--safety", "32", "--aggregate-buffer", "64", "--diagnostics"});
  ASSERT_TRUE(std::holds_alternative<RunOptions>(all)) << std::get<UsageError>(all).message;
  const auto& o = std::get<RunOptions>(all);
  EXPECT_EQ(o.model, "karaoke");
  EXPECT_EQ(o.gains, (marlo::LiveStemGains{{marlo::LiveStem::vocals, 0.0f}, {marlo::LiveStem::instrumental, 1.5f}}));
  EXPECT_FLOAT_EQ(o.master, 0.8f);
  EXPECT_EQ(o.chunk, marlo::LiveChunkSelection::manual(marlo::LiveChunkMode::chunk8X));
  EXPECT_EQ(o.clock, ClockKind::virtualTime);
  EXPECT_EQ(o.aggregateBufferFrames, 64u);
  EXPECT_TRUE(o.diagnostics);
  // The clip covers the time before, during and after Live plus a fixed 5 s: 0.5 + 3 + 2 + 5 =
  // 10.5 s.
  EXPECT_DOUBLE_EQ(o.demoSeconds(), 0.5 + 3 + 2 + 5);
}

TEST(RunOptionsTest, UsageErrorsSayWhatIsWrong) {
  // Each case pairs the extra arguments with a fragment of the message they must produce. Stem
  // names are case-sensitive (Vocals is refused), a gain must be a number, and drums=1 is well
  // formed but refused because the karaoke model has no such stem. The last case conflicts with
  // the --demo that parse already passes.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--seconds"}, "--seconds needs a value"},
      {{"--seconds", "0"}, "--seconds 0: expected"},
      {{"--before", "-1"}, "--before -1: expected"},
      {{"--model", "large"}, "karaoke or medium"},
      {{"--gain", "vocals"}, "STEM=G"},
      {{"--gain", "Vocals=1"}, "STEM=G"},
      {{"--gain", "drums=nan"}, "STEM=G"},
      {{"--model", "karaoke", "--gain", "drums=1"}, "not a stem of the karaoke model"},
      {{"--chunk", "chunk3X"}, "automatic or a chunk mode"},
      {{"--buffer", "512.5"}, "frames from 1 to 8192"},
      {{"--latency", "-3"}, "frames from 0 to"},
      {{"--clock", "virtual"}, "only with --session fake"},
      {{"--input", "x.wav"}, "exactly one of --input and --demo"},
  };
  for (const auto& [args, message] : cases) {
    const auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(r)) << args.front();
    EXPECT_THAT(std::get<UsageError>(r).message, HasSubstr(message));
  }
  // Calls parseRunOptions directly, since parse would fill in the very option whose absence is
  // tested.
  const auto missing = parseRunOptions({"--demo", "d.wav", "--snapshots", "s.jsonl"});
  ASSERT_TRUE(std::holds_alternative<UsageError>(missing));
  EXPECT_THAT(std::get<UsageError>(missing).message, HasSubstr("--speaker is required"));
}

TEST(RunOptionsTest, SoundServerRunsOnWhatPlaysThereAndDemoOnlyWritesTheClip) {
  // With the pulse backend neither --demo nor --input is given, and that is no error: the
  // exactly-one rule holds for the simulated server.
  const auto pulse = parseRunOptions({"--backend", "pulse", "--snapshots", "s.jsonl", "--model", "karaoke"});
  ASSERT_TRUE(std::holds_alternative<RunOptions>(pulse)) << std::get<UsageError>(pulse).message;
  EXPECT_EQ(std::get<RunOptions>(pulse).backend, BackendKind::pulse);
  EXPECT_TRUE(std::get<RunOptions>(pulse).speakerPath.empty()) << "the speaker recording is optional there";
  EXPECT_EQ(std::get<RunOptions>(parse({})).backend, BackendKind::sim) << "the desktop is never touched unasked";

  // Writing only the clip needs neither --speaker nor --snapshots. With 12 s of Live and the
  // defaults of 1 s before and after, the clip lasts 1 + 12 + 1 + 5 = 19 s.
  const auto demo = parseRunOptions({"--demo", "d.wav", "--demo-only", "--seconds", "12"});
  ASSERT_TRUE(std::holds_alternative<RunOptions>(demo)) << std::get<UsageError>(demo).message;
  EXPECT_TRUE(std::get<RunOptions>(demo).demoOnly);
  EXPECT_DOUBLE_EQ(std::get<RunOptions>(demo).demoSeconds(), 1 + 12 + 1 + 5);

  // These lists are complete command lines, because the --demo that parse adds would itself be
  // refused with the pulse backend. The virtual clock case includes --session fake so that the
  // session rule is met and the backend rule is the one that answers.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--backend", "alsa", "--snapshots", "s.jsonl"}, "sim or pulse"},
      {{"--backend", "pulse", "--snapshots", "s.jsonl", "--demo", "d.wav"}, "--demo is for the simulated server"},
      {{"--backend", "pulse", "--snapshots", "s.jsonl", "--input", "x.wav"}, "--input is for the simulated server"},
      {{"--backend", "pulse", "--snapshots", "s.jsonl", "--rate", "44100"}, "--rate is for the simulated server"},
      {{"--backend", "pulse", "--snapshots", "s.jsonl", "--session", "fake", "--clock", "virtual"},
       "--clock virtual runs only on the simulated server"},
      {{"--backend", "pulse"}, "--snapshots is required"},
      {{"--demo-only"}, "--demo-only needs --demo"},
      {{"--demo", "d.wav", "--demo-only", "--speaker", "s.wav"}, "--speaker does not go with --demo-only"},
  };
  for (const auto& [args, message] : cases) {
    const auto r = parseRunOptions(args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(r)) << args.front();
    EXPECT_THAT(std::get<UsageError>(r).message, HasSubstr(message));
  }
}

TEST(DemoClipTest, SeededBandLimitedAndAlignableAtOnePeak) {
  // The arguments are rate, seconds and seed: a and b share a seed and must match sample for
  // sample, while c differs only in its seed.
  const Audio a = makeDemoClip(48000, 3, 11), b = makeDemoClip(48000, 3, 11), c = makeDemoClip(48000, 3, 12);
  EXPECT_EQ(a.frames(), 3u * 48000);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_NE(a.samples, c.samples);
  float peak = 0;
  for (float x : a.samples) peak = std::max(peak, std::abs(x));
  EXPECT_LT(peak, 0.9f);
  EXPECT_GT(peak, 0.1f);
  // Energy above 16 kHz (a one-pole difference emphasises it) stays far below the whole.
  double all = 0, high = 0;
  // Samples are interleaved stereo, so 2 * i is the first channel of frame i. The loop starts at 1
  // because each difference needs the frame before it.
  for (std::size_t i = 1; i < a.frames(); ++i) {
    const double x = a.samples[2 * i], d = x - a.samples[2 * i - 2];
    all += x * x;
    // Differencing weights the power at frequency f by 2 - 2cos(2πf / 48000): 0 at DC, 2 at 12
    // kHz, 3 at 16 kHz and 4 at 24 kHz. The ratio high / all is the mean of that weight over the
    // clip's spectrum, so it rises when energy moves up.
    high += d * d;
  }
  EXPECT_LT(high / all, 1.3);  // white noise gives 2, noise flat up to 14.5 kHz about 1
  // Any one-second window lines up at exactly its own position, also a fraction of a frame off.
  const SourceTrack track(a);
  // The window is 24000 frames from frame 60000. The search runs to 120000, the last start at
  // which such a window still fits in the clip's 144000 frames.
  const auto window = monoOf(a, 60000, 24000);
  EXPECT_NEAR(bestSourcePosition(window, track, 0, 120000), 60000, 1e-3);
  Audio shifted;
  std::string error;
  // The clip's energy lies mostly below 16 kHz, well under the 22.05 kHz limit of the 44.1 kHz
  // rate, so the round trip can keep nearly all of it.
  ASSERT_TRUE(resampleAudio(a, 44100, &shifted, &error)) << error;
  Audio back;
  ASSERT_TRUE(resampleAudio(shifted, 48000, &back, &error)) << error;
  const double p = bestSourcePosition(monoOf(back, 60000, 24000), track, 0, 120000);
  EXPECT_NEAR(p, 60000, 0.5);
  // The comparison uses the measured position p, not 60000, so a constant shift of a fraction of a
  // frame from resampling does not count as residual.
  const auto cmp = compareWithSource(back, 60000, 24000, track, p, 1.0);
  EXPECT_LT(cmp.residualDb(1.0), -40) << "a rate round trip lines up within the verifier's -30 dB";
}

TEST(SnapshotRecorderTest, WritesTheHeaderThenEveryPushWithItsHostTime) {
  // The process id in the name keeps test processes that run at the same time from writing to one
  // file.
  const fs::path path = fs::temp_directory_path() / ("headless-recorder-" + std::to_string(::getpid()) + ".jsonl");
  RunHeader header;
  header.model = "karaoke";
  header.session = "fake";
  header.clock = "virtual";
  header.sinkStartHostNs = 42;
  header.backend = "pulse";
  std::string error;
  auto recorder = SnapshotRecorder::open(path.string(), header, &error);
  ASSERT_TRUE(recorder) << error;
  dispatch::ManualClock clock;
  auto stream = std::make_shared<marlo::LiveSnapshotStream>();
  // The recorder listens before the first push, so every snapshot here gets the time of its own
  // push.
  recorder->start(stream, clock);
  marlo::LiveSnapshot s = marlo::LiveSnapshot::off();
  // The manual clock stands still until it is set, and must be set before the push: the recorder
  // reads the time when the push wakes it, so the reverse order would record the previous value.
  clock.setHostNs(1000);
  stream->push(s);
  s.phase = marlo::LivePhase::live;
  s.status = "Live";
  clock.setHostNs(2000);
  stream->push(s);
  s.phase = marlo::LivePhase::off;
  s.status = marlo::kLiveOffStatus;
  clock.setHostNs(3000);
  stream->push(s);
  // Without this wait the summary could be taken before the last pushes were handled, and its
  // count could fall short of 3.
  recorder->awaitCaughtUp();
  const auto summary = recorder->summary();
  EXPECT_EQ(summary.count, 3u);
  EXPECT_TRUE(summary.reachedLive);
  EXPECT_FALSE(summary.writeFailed);
  // The recorder is finished before the file is read back, so the log is complete by then.
  recorder->finish();

  RunLog log;
  ASSERT_TRUE(readRunLog(path.string(), &log, &error)) << error;
  EXPECT_EQ(log.header.sinkStartHostNs, 42u);
  EXPECT_EQ(log.header.backend, "pulse");
  // An ASSERT, because the lines below index the vector and must not run on a shorter one.
  ASSERT_EQ(log.snapshots.size(), 3u);
  EXPECT_EQ(log.snapshots[0].hostTimeNs, 1000u);
  EXPECT_EQ(log.snapshots[1].hostTimeNs, 2000u);
  EXPECT_EQ(log.snapshots[1].phase, "live");
  EXPECT_EQ(log.snapshots[2].hostTimeNs, 3000u);
  // Spelled out instead of using kLiveOffStatus, so a change to that constant's wording shows up
  // here.
  EXPECT_EQ(log.snapshots[2].status, "System audio is unchanged");
  fs::remove(path);
}

// The time live runs from a snapshot that turned Live live to the next one that did not; every
// time Live left live for another phase than stopping or off is a recovery.
TEST(SnapshotRecorderTest, CountsTheTimeLiveAndEveryTimeLiveWasLeftBeforeTheStop) {
  const fs::path path = fs::temp_directory_path() / ("headless-recorder-live-" + std::to_string(::getpid()) + ".jsonl");
  std::string error;
  auto recorder = SnapshotRecorder::open(path.string(), RunHeader{}, &error);
  ASSERT_TRUE(recorder) << error;
  dispatch::ManualClock clock;
  auto stream = std::make_shared<marlo::LiveSnapshotStream>();
  recorder->start(stream, clock);
  using marlo::LivePhase;
  // Host time in ns and phase. There are three live stretches: 1000 to 2000, where the second live
  // push at 1500 merely continues the first, 2500 to 3000 and 3600 to 4000.
  const std::vector<std::pair<std::uint64_t, LivePhase>> pushes{
      {100, LivePhase::off},       {200, LivePhase::checking},  {300, LivePhase::ready},
      {400, LivePhase::buffering}, {1000, LivePhase::live},     {1500, LivePhase::live},
      {2000, LivePhase::recovering}, {2100, LivePhase::buffering}, {2500, LivePhase::live},
      {3000, LivePhase::ready},    {3600, LivePhase::live},     {4000, LivePhase::stopping},
      {4100, LivePhase::off},
  };
  for (const auto& [at, phase] : pushes) {
    marlo::LiveSnapshot s = marlo::LiveSnapshot::off();
    s.phase = phase;
    clock.setHostNs(at);
    stream->push(s);
  }
  recorder->awaitCaughtUp();
  const auto summary = recorder->summary();
  // 1000 + 500 + 400 = 1900 ns.
  EXPECT_EQ(summary.liveNs, (2000u - 1000) + (3000 - 2500) + (4000 - 3600));
  // Live is left for recovering at 2000 and for ready at 3000. The buffering push at 2100 adds
  // nothing since Live was no longer live, and leaving for stopping at 4000 is the normal end.
  EXPECT_EQ(summary.recoveries, 2u);
  // Empty because the stopping push closed the last stretch; no live time is still running.
  EXPECT_FALSE(summary.liveSinceNs);
  recorder->finish();
  fs::remove(path);
}

// The engine may answer the subscription before the recorder is listening: that snapshot takes
// the time the recorder found it, and every later one still the time of its own push, written
// by the time awaitCaughtUp returns (on virtual time nothing else would wait for it).
TEST(SnapshotRecorderTest, ASnapshotPushedBeforeStartLeavesTheOthersOnTheirOwnTimes) {
  const fs::path path = fs::temp_directory_path() / ("headless-recorder-early-" + std::to_string(::getpid()) + ".jsonl");
  std::string error;
  auto recorder = SnapshotRecorder::open(path.string(), RunHeader{}, &error);
  ASSERT_TRUE(recorder) << error;
  dispatch::ManualClock clock;
  auto stream = std::make_shared<marlo::LiveSnapshotStream>();
  marlo::LiveSnapshot s = marlo::LiveSnapshot::off();
  clock.setHostNs(400);
  stream->push(s);
  // Moving the clock between the early push and start makes the two possible times differ: 400
  // when it was pushed, 500 when the recorder found it.
  clock.setHostNs(500);
  recorder->start(stream, clock);
  s.phase = marlo::LivePhase::live;
  clock.setHostNs(1000);
  stream->push(s);
  s.phase = marlo::LivePhase::off;
  clock.setHostNs(2000);
  stream->push(s);
  recorder->awaitCaughtUp();
  const auto summary = recorder->summary();
  EXPECT_EQ(summary.count, 3u);
  // The optional is checked with ASSERT before the next line dereferences it.
  ASSERT_TRUE(summary.last);
  EXPECT_EQ(summary.last->phase, marlo::LivePhase::off);
  recorder->finish();

  RunLog log;
  ASSERT_TRUE(readRunLog(path.string(), &log, &error)) << error;
  ASSERT_EQ(log.snapshots.size(), 3u);
  // The early snapshot is kept, not dropped, and carries 500. The next two keep 1000 and 2000, so
  // the extra entry does not shift their times by one.
  EXPECT_EQ(log.snapshots[0].hostTimeNs, 500u);
  EXPECT_EQ(log.snapshots[1].hostTimeNs, 1000u);
  EXPECT_EQ(log.snapshots[2].hostTimeNs, 2000u);
  fs::remove(path);
}

}  // namespace
}  // namespace headless
