// The verifier against small synthetic runs: a clean one passes every check, and each fault it
// must catch makes its check fail. The run: 48 kHz, buffer 512, latency 480, safety 64; the
// source heard from speaker frame 480 on; muted from 1.01 s; the mix (gain 0.5, D = 125 ms)
// from just before the live snapshot until the stopping one; the source again after the off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "Alignment.h"
#include "HeadlessAudio.h"
#include "RunLog.h"
#include "Verify.h"

namespace headless {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

constexpr double kRate = 48000;
constexpr std::uint64_t kSinkStart = 5'000'000'000;

std::uint64_t hostAt(double seconds) { return kSinkStart + static_cast<std::uint64_t>(std::llround(seconds * 1e9)); }

struct Snapshot {
  double at;  // seconds after the sink's start
  std::string phase, status, disposition;
  std::optional<double> playoutBufferMs;
  std::optional<std::string> failureCode;
};

struct Fixture {
  RunHeader header;
  Audio source = makeDemoClip(kRate, 8, 7);
  std::vector<Snapshot> snapshots{
      {0.2, "off", "System audio is unchanged", "system"},
      {1.0, "checking", "Checking Live reliability", "system"},
      {1.01, "checking", "Checking Live reliability · system audio is muted", "silent"},
      {1.2, "checking", "Starting the audio route", "silent"},
      {1.3, "ready", "Ready for audio", "silent"},
      {1.5, "live", "Live", "separated", 100.0},
      {1.6, "live", "Live", "separated", 100.0},
      {5.0, "stopping", "Restoring normal system audio", "silent"},
      {5.1, "off", "System audio is unchanged", "system"},
      {5.9, "off", "System audio is unchanged", "system"},  // the engine's shutdown
  };
  double gain = 0.5;
  double delayMs = 125;
  double jumpMs = 0;  // added to the delay from 3.2 s on
  double clickAt = 0;  // seconds; 0: none
  double mixFrom = 1.45;  // seconds; 0: the mix never begins
  std::int64_t afterShiftFrames = 0;  // the source after Live this many frames later than before
  // The source this many frames later than before from Live's start on: a sound server's move of
  // the player to the capture sink (in the mix, and after Live with afterShiftFrames on top).
  std::int64_t moveShiftFrames = 0;
  std::pair<double, std::size_t> zeroed{0, 0};  // from (seconds), frames: set to digital silence
  // Live's output missing a buffer (10 ms) at these times (seconds): silence there, as a sound
  // server plays for a stream that ran dry, and the rest of the mix 10 ms later.
  std::vector<double> droppedBuffersAt;
  std::optional<Audio> liveSource;  // what the mix is made of, when not the source (whole-frame delays)
  double recordingSeconds = 6;  // how long the speaker recording is

  Fixture() {
    header.model = "karaoke";
    header.gains = {{"vocals", 0}};
    header.session = "fake";
    header.clock = "virtual";
    header.latencyFrames = 480;
    header.safetyFrames = 64;
    header.aggregateBufferFrames = 64;
    header.sinkStartHostNs = kSinkStart;
    header.captureLagMs = (64 + 512) / 48.0;
  }

  double heard(double seconds) const { return seconds * kRate + header.latencyFrames; }

  Audio speaker() const {
    Audio out;
    out.rate = kRate;
    const auto frames = static_cast<std::size_t>(recordingSeconds * 48000);
    out.samples.assign(frames * 2, 0.0f);
    const auto mute = static_cast<std::size_t>(heard(1.01));
    const auto mixStart = mixFrom > 0 ? static_cast<std::size_t>(heard(mixFrom)) : frames;
    const auto mixTo = static_cast<std::size_t>(heard(5.0));
    const auto back = static_cast<std::size_t>(heard(5.1));
    const SourceTrack track(source);
    for (std::size_t f = 0; f < frames; ++f) {
      const auto sourceFrame = [&](double ms) {
        return static_cast<std::int64_t>(f) - 480 - std::llround(ms * 48);
      };
      for (int c = 0; c < 2; ++c) {
        float x = 0;
        const auto at = [&](std::int64_t i) {
          return i < 0 ? 0.0f : source.samples[2 * static_cast<std::size_t>(i) + static_cast<std::size_t>(c)];
        };
        if (f < mute) {
          x = at(sourceFrame(0));
        } else if (f >= back) {
          x = at(sourceFrame(0) - moveShiftFrames - afterShiftFrames);
        } else if (f >= mixStart && f < mixTo) {
          const double ramp = std::min(1.0, static_cast<double>(f - mixStart) / 960);
          double d = delayMs + (f >= static_cast<std::size_t>(heard(3.2)) ? jumpMs : 0);
          bool dropped = false;
          for (const double dropAt : droppedBuffersAt) {
            const auto from = static_cast<std::size_t>(heard(dropAt));
            if (f >= from + 480) d += 10;
            else if (f >= from) dropped = true;
          }
          const double p = static_cast<double>(f) - 480 - d * 48 - static_cast<double>(moveShiftFrames);
          // A delay of whole frames is the source itself, else the source between its frames.
          const auto liveAt = [&](std::int64_t i) {
            return !liveSource || i < 0 ? at(i) : liveSource->samples[2 * static_cast<std::size_t>(i) + static_cast<std::size_t>(c)];
          };
          const double held = p == std::floor(p) ? liveAt(static_cast<std::int64_t>(p)) : (p < 0 ? 0 : track.interpolated(p, c));
          x = dropped ? 0.0f : static_cast<float>(gain * ramp * held);
        }
        out.samples[2 * f + static_cast<std::size_t>(c)] = x;
      }
    }
    if (clickAt > 0) out.samples[2 * static_cast<std::size_t>(heard(clickAt))] = 0.5f;
    const auto zeroFrom = static_cast<std::size_t>(zeroed.first * kRate);
    std::fill(out.samples.begin() + static_cast<std::ptrdiff_t>(2 * zeroFrom),
              out.samples.begin() + static_cast<std::ptrdiff_t>(2 * (zeroFrom + zeroed.second)), 0.0f);
    return out;
  }

  std::string snapshotsText() const {
    std::string text = header.line() + "\n";
    for (const auto& s : snapshots) {
      nlohmann::json j = {{"hostTimeNs", hostAt(s.at)}, {"phase", s.phase}, {"status", s.status},
                          {"audioDisposition", s.disposition}, {"modelID", "karaoke"}};
      if (s.playoutBufferMs) j["playoutBufferMs"] = *s.playoutBufferMs;
      if (s.failureCode) j["failureCode"] = *s.failureCode;
      text += j.dump() + "\n";
    }
    return text;
  }
};

// Writes the fixture's three files and verifies them as the tool does.
Verdict verifyFixture(const Fixture& fixture, const fs::path& dir) {
  std::string error;
  EXPECT_TRUE(writeAudio((dir / "source.wav").string(), fixture.source, &error)) << error;
  EXPECT_TRUE(writeAudio((dir / "speaker.wav").string(), fixture.speaker(), &error)) << error;
  std::ofstream((dir / "snapshots.jsonl").string()) << fixture.snapshotsText();
  Verdict verdict;
  EXPECT_TRUE(verifyFiles((dir / "source.wav").string(), (dir / "speaker.wav").string(),
                          (dir / "snapshots.jsonl").string(), &verdict, &error))
      << error;
  return verdict;
}

std::vector<std::string> failedChecks(const Verdict& v) {
  std::vector<std::string> out;
  for (const auto& c : v.checks)
    if (!c.passed) out.push_back(c.name);
  return out;
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = fs::temp_directory_path() / ("headless-verify-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(VerifyTest, ACleanRunPassesEveryCheckWithItsDelayAndLevel) {
  const Fixture fixture;
  const auto verdict = verifyFixture(fixture, dir_);
  ASSERT_EQ(verdict.checks.size(), 6u);
  EXPECT_TRUE(verdict.passed()) << verdict.text();
  ASSERT_TRUE(verdict.delayFrames);
  EXPECT_NEAR(*verdict.delayFrames, 125 * 48, 1e-3);
  EXPECT_THAT(verdict.text(), ::testing::HasSubstr("level -6.02 dB (expected -6.02 ± 0.5)")) << verdict.text();
}

// The recordings the faults are made on: one placed exactly (the simulated server); one placed
// to within a measured uncertainty (a sound server), which widens the margins of the windows
// drawn from snapshot times, so it takes the faults of those checks; and one as PipeWire makes
// it, placed as loosely and with the mix a fraction of a frame off the source (the recording
// before Live is the source to the frame), which takes every fault. One test per recording, so
// they run side by side.
struct FaultServer {
  const char* name;
  double uncertaintyMs;
  double fractionalDelayFrames;
  bool everyFault;
};

void PrintTo(const FaultServer& server, std::ostream* out) { *out << server.name; }

class VerifyFaults : public VerifyTest, public ::testing::WithParamInterface<FaultServer> {};

TEST_P(VerifyFaults, EachFaultFailsItsCheck) {
  struct Case {
    const char* fault;
    std::function<void(Fixture&)> apply;
    const char* check;
    bool placed = false;  // also on a recording placed to within an uncertainty
  };
  const std::vector<Case> cases{
      {"a 5 ms jump in the delay mid-segment", [](Fixture& f) { f.jumpMs = 5; }, "live"},
      {"a click during the mute", [](Fixture& f) { f.clickAt = 1.3; }, "mute", true},
      {"a level 1 dB off", [](Fixture& f) { f.gain = 0.5 * std::pow(10.0, -1 / 20.0); }, "live", true},
      {"a missing stopping snapshot", [](Fixture& f) { f.snapshots.erase(f.snapshots.end() - 3); }, "snapshots"},
      {"a last status of the failure kind",
       [](Fixture& f) { f.snapshots.back().status = "Live is off · normal system audio is restored"; }, "snapshots"},
      {"a failure code", [](Fixture& f) { f.snapshots.back().failureCode = "outputStarved"; }, "snapshots"},
      // 6 ms beyond the upper bound (on a sound server, beyond the capture sink's cycle too).
      {"a delay beyond its bounds", [](Fixture& f) { f.delayMs += 15 + f.header.captureSinkCycleMs; }, "delay"},
      {"a click before Live", [](Fixture& f) { f.clickAt = 0.9; }, "before Live", true},
      {"a click after Live", [](Fixture& f) { f.clickAt = 5.5; }, "after Live", true},
      {"a mix that never begins", [](Fixture& f) { f.mixFrom = 0; }, "mute"},
      // A sound server's dropout: 10 ms of the mix missing, its timing kept.
      {"a 10 ms gap in the mix", [](Fixture& f) { f.zeroed = {3.0, 480}; }, "live", true},
      {"Live drops an output buffer now and then", [](Fixture& f) { f.droppedBuffersAt = {2.0, 2.7, 3.4, 4.1}; }, "live",
       true},
      // Beside the largest shift check 5 allows (100 ms) and, on a sound server, the capture
      // sink's cycle: a sound server that delayed the source as Live took the player delays the
      // mix by as much, which the bound allows, and no more; one that shifted the source earlier
      // allows nothing.
      {"a Live output 30 ms late beside the largest shift, delaying the source from Live on",
       [](Fixture& f) {
         f.moveShiftFrames = 4800;
         f.delayMs += 30;
       },
       "delay", true},
      {"a Live output 30 ms late beside the largest shift, earlier after Live",
       [](Fixture& f) {
         f.afterShiftFrames = -4800;
         f.delayMs += 30;
       },
       "delay", true},
  };
  const FaultServer& server = GetParam();
  // As the runner describes a run on a sound server: the capture sink's cycle is one IO period.
  const auto onServer = [&](Fixture& f) {
    if (server.uncertaintyMs > 0) {
      f.header.backend = "pulse";
      f.header.captureSinkCycleMs = f.header.bufferFrames * 1000.0 / kRate;
    }
    f.header.placementUncertaintyMs = server.uncertaintyMs;
    f.delayMs += server.fractionalDelayFrames / 48;
  };
  {
    SCOPED_TRACE(std::string("a clean run on the ") + server.name + " server");
    Fixture clean;
    onServer(clean);
    const auto verdict = verifyFixture(clean, dir_);
    EXPECT_TRUE(verdict.passed()) << verdict.text();
  }
  for (const auto& c : cases) {
    if (!server.everyFault && !c.placed) continue;
    SCOPED_TRACE(std::string(c.fault) + " on the " + server.name + " server");
    Fixture fixture;
    onServer(fixture);
    c.apply(fixture);
    const auto verdict = verifyFixture(fixture, dir_);
    EXPECT_FALSE(verdict.passed());
    EXPECT_THAT(failedChecks(verdict), Contains(c.check)) << verdict.text();
    // The audio faults leave the snapshot check alone, and the snapshot faults the audio before Live.
    if (std::string(c.check) != "before Live") {
      EXPECT_THAT(failedChecks(verdict), Not(Contains("before Live"))) << verdict.text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, VerifyFaults,
                         ::testing::Values(FaultServer{"simulated", 0, 0, true}, FaultServer{"PulseAudio", 1.5, 0, false},
                                           FaultServer{"PipeWire", 1.5, 0.17, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// A recording that begins with digital silence where the source already played (a freshly
// started sound server's monitor hands over zeros first): check 1 compares from where the source
// is first heard. Silence later on, or until Live, still fails it.
TEST_F(VerifyTest, CheckOneLeavesOutOnlyTheDigitalSilenceAtTheStart) {
  struct Case {
    const char* what;
    std::pair<double, std::size_t> zeroed;
    bool passes;
  };
  const std::vector<Case> cases{
      {"256 zero frames after the latency's", {0, 480 + 256}, true},
      {"half a second of zeros", {0, 24000}, true},
      {"zeros until just before Live", {0, 47000}, false},
      {"256 zero frames after the source was heard", {0.3, 256}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fixture;
    fixture.zeroed = c.zeroed;
    const auto verdict = verifyFixture(fixture, dir_);
    EXPECT_EQ(verdict.passed(), c.passes) << verdict.text();
    if (!c.passes) {
      EXPECT_THAT(failedChecks(verdict), Contains("before Live")) << verdict.text();
    }
  }
}

// Stationary white noise at 48 kHz, up to 24 kHz, as the source, and the mix made of it as the
// pipeline lets it through (converted to 44.1 kHz and back: nothing above 22.05 kHz): the live
// check compares in the band the pipeline passes, so the mix passes, and its faults still fail.
TEST_F(VerifyTest, OnBroadbandNoiseTheLiveCheckPassesAndItsFaultsStillFail) {
  Audio noise;
  noise.rate = kRate;
  noise.samples.resize(2 * 8 * 48000);
  std::mt19937 random(9);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  for (auto& x : noise.samples) x = uniform(random);
  Audio atModelRate, throughThePipeline;
  std::string error;
  ASSERT_TRUE(resampleAudio(noise, 44100, &atModelRate, &error)) << error;
  ASSERT_TRUE(resampleAudio(atModelRate, kRate, &throughThePipeline, &error)) << error;
  throughThePipeline.samples.resize(noise.samples.size(), 0.0f);
  struct Case {
    const char* what;
    std::function<void(Fixture&)> apply;
    bool passes;
  };
  const std::vector<Case> cases{
      {"a clean run", [](Fixture&) {}, true},
      {"a level 1 dB off", [](Fixture& f) { f.gain = 0.5 * std::pow(10.0, -1 / 20.0); }, false},
      {"a 5 ms jump in the delay mid-segment", [](Fixture& f) { f.jumpMs = 5; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fixture;
    fixture.source = noise;
    fixture.liveSource = throughThePipeline;
    c.apply(fixture);
    const auto verdict = verifyFixture(fixture, dir_);
    EXPECT_EQ(verdict.passed(), c.passes) << verdict.text();
    if (!c.passes) {
      EXPECT_THAT(failedChecks(verdict), Contains("live")) << verdict.text();
    }
  }
}

// When the mix may begin at the latest: the first live snapshot + 20 ms + the device latency
// (480 + 512 + 64 frames, of which every heard frame carries the 480), or the capture's start
// (by the snapshot after the route's starting one) + D when that is later, and then the
// placement uncertainty + one device buffer (512 frames) of tolerance. Just inside passes; one
// more device buffer fails.
TEST_F(VerifyTest, TheMixBeginsWithinItsMeasuredToleranceAndNoLater) {
  constexpr double kBuffer = 512 / kRate;
  constexpr double kFromLive = 1.5 + 0.020 + (512 + 64) / kRate;  // live at 1.5 s
  constexpr double kFromCapture = 1.3 + 0.125;  // the snapshot after the route's start, + D
  struct Case {
    const char* what;
    double liveAt;
    double uncertaintyMs;
    double mixFrom;
    bool passes;
  };
  const std::vector<Case> cases{
      {"inside a tolerance of one buffer", 1.5, 0, kFromLive + kBuffer - 0.001, true},
      {"past a tolerance of one buffer", 1.5, 0, kFromLive + kBuffer + 0.001, false},
      {"inside one buffer + 1.5 ms placement", 1.5, 1.5, kFromLive + kBuffer + 0.0005, true},
      {"one buffer past one buffer + 1.5 ms placement", 1.5, 1.5, kFromLive + 2 * kBuffer + 0.0015, false},
      // Live published before the captured audio could come through: the player's first frames
      // were separated from before the capture began.
      {"live early, the mix when the capture comes through", 1.35, 1.5, kFromCapture + 0.005, true},
      {"live early, the mix a buffer past its tolerance", 1.35, 1.5, kFromCapture + 2 * kBuffer + 0.0015, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fixture;
    fixture.header.backend = c.uncertaintyMs > 0 ? "pulse" : "sim";
    fixture.header.placementUncertaintyMs = c.uncertaintyMs;
    fixture.snapshots[5].at = c.liveAt;
    fixture.mixFrom = c.mixFrom;
    const auto verdict = verifyFixture(fixture, dir_);
    EXPECT_EQ(verdict.passed(), c.passes) << verdict.text();
    if (!c.passes) {
      EXPECT_THAT(failedChecks(verdict), ::testing::ElementsAre("mute")) << verdict.text();
    }
  }
}

TEST_F(VerifyTest, AFractionalDelayIsMeasuredToAHundredthOfAFrame) {
  // The correlation peak alone sits a few hundredths off, which leaves a residual near -30 dB.
  Fixture fixture;
  fixture.delayMs = (125 * 48 + 0.37) / 48;
  const auto verdict = verifyFixture(fixture, dir_);
  EXPECT_TRUE(verdict.passed()) << verdict.text();
  ASSERT_TRUE(verdict.delayFrames);
  EXPECT_NEAR(*verdict.delayFrames, 125 * 48 + 0.37, 0.01);
  std::smatch worst;
  const std::string text = verdict.text();
  ASSERT_TRUE(std::regex_search(text, worst, std::regex("worst residual (-?[0-9.]+) dB"))) << text;
  EXPECT_LT(std::stod(worst[1]), -40) << text;
}

TEST_F(VerifyTest, OnASoundServerTheSourceAfterLiveMayComeBackAFewFramesShifted) {
  struct Case {
    const char* backend;
    std::int64_t shift;
    bool passes;
  };
  for (const auto& c : std::vector<Case>{{"sim", 33, false}, {"pulse", 33, true}, {"pulse", -20, true},
                                         {"pulse", 6000, false}}) {
    SCOPED_TRACE(std::string(c.backend) + " shifted by " + std::to_string(c.shift));
    Fixture fixture;
    fixture.header.backend = c.backend;
    fixture.afterShiftFrames = c.shift;
    const auto verdict = verifyFixture(fixture, dir_);
    EXPECT_EQ(verdict.passed(), c.passes) << verdict.text();
    if (!c.passes) {
      EXPECT_THAT(failedChecks(verdict), ::testing::ElementsAre("after Live")) << verdict.text();
    }
  }
}

// D is measured against the mapping of check 1, so a sound server that shifts the player's stream
// as Live moves it to the capture sink shifts D too. The delay's upper bound allows as much as the
// server's moves delayed the source (measured after Live), and no more; a shift that moved the
// source earlier allows nothing. It allows the capture sink's cycle as well, as the run's header
// gives it: the sink Live captures from takes the source's frames in cycles of its own.
TEST_F(VerifyTest, OnASoundServerTheDelayBoundAllowsOnlyWhatItsMovesDelayedTheSource) {
  struct Case {
    std::int64_t moveShift;   // from Live on: in the mix and after it
    std::int64_t afterShift;  // after Live only
    double delayMs;           // Live's own D, before the shift
    bool passes;
    double captureSinkCycleMs = 0;  // as the run's header says
  };
  // The capture sink's cycle here: one IO period of 512 frames, 10.7 ms.
  for (const auto& c : std::vector<Case>{{0, 0, 140, false},
                                         {0, 960, 140, true},
                                         {0, -960, 140, false},
                                         {0, 960, 160, false},
                                         {4800, 0, 125, true},
                                         {0, 0, 143, true, 512 / 48.0},
                                         {0, 0, 147, false, 512 / 48.0},
                                         {0, -960, 147, false, 512 / 48.0}}) {
    SCOPED_TRACE("D " + std::to_string(c.delayMs) + " ms, shifted by " + std::to_string(c.moveShift) + " from Live on and " +
                 std::to_string(c.afterShift) + " after it, the capture sink's cycle " + std::to_string(c.captureSinkCycleMs) +
                 " ms");
    Fixture fixture;
    fixture.header.backend = "pulse";
    fixture.header.captureSinkCycleMs = c.captureSinkCycleMs;
    fixture.moveShiftFrames = c.moveShift;
    fixture.afterShiftFrames = c.afterShift;
    fixture.delayMs = c.delayMs;
    const auto verdict = verifyFixture(fixture, dir_);
    EXPECT_EQ(verdict.passed(), c.passes) << verdict.text();
    if (!c.passes) {
      EXPECT_THAT(failedChecks(verdict), ::testing::ElementsAre("delay")) << verdict.text();
    }
  }
}

// A recording that stops before the run's last snapshot (a sound server handing the monitor's
// frames over late) ended early: check 5 says so instead of blaming the restore, and still fails.
TEST_F(VerifyTest, CheckFiveSaysThatARecordingEndingBeforeTheRunDidEndedEarly) {
  Fixture fixture;
  fixture.header.backend = "pulse";
  fixture.header.placementUncertaintyMs = 1.5;
  fixture.recordingSeconds = 5.15;
  const auto verdict = verifyFixture(fixture, dir_);
  EXPECT_THAT(failedChecks(verdict), ::testing::ElementsAre("after Live")) << verdict.text();
  EXPECT_THAT(verdict.text(), ::testing::ContainsRegex("after Live: the recording ended early: [0-9.]+ ms before the run's last "
                                                       "snapshot, only -?[0-9.]+ ms after Live FAIL"));
}

// A sound server that misses a cycle plays digital silence in its place: the check it fails
// names the dropout (where, how long), so a run can tell it from the checks' other faults. The
// source's own silence is no dropout.
TEST_F(VerifyTest, DigitalSilenceWhereTheSourceSoundsIsNamedAsADropout) {
  struct Case {
    const char* where;
    double at;
    const char* check;
    const char* named;
  };
  for (const auto& c : std::vector<Case>{{"before Live", 0.5, "before Live", "1 dropout of digital silence (5.3 ms at 0.500 s)"},
                                         {"in the mix", 3.0, "live", "1 dropout of digital silence (5.3 ms at 3.000 s)"},
                                         {"after Live", 5.5, "after Live", "1 dropout of digital silence (5.3 ms at 5.500 s)"}}) {
    SCOPED_TRACE(c.where);
    Fixture fixture;
    fixture.header.backend = "pulse";
    fixture.zeroed = {c.at, 256};
    const auto verdict = verifyFixture(fixture, dir_);
    EXPECT_THAT(failedChecks(verdict), ::testing::ElementsAre(c.check)) << verdict.text();
    EXPECT_THAT(verdict.text(), ::testing::HasSubstr(c.named));
  }
  Fixture silentSource;
  std::fill_n(silentSource.source.samples.begin() + 2 * 24000, 2 * 480, 0.0f);  // 10 ms at 0.5 s
  const auto verdict = verifyFixture(silentSource, dir_);
  EXPECT_TRUE(verdict.passed()) << verdict.text();
  EXPECT_THAT(verdict.text(), ::testing::Not(::testing::HasSubstr("dropout")));
}

TEST_F(VerifyTest, ExpectedGainFollowsTheDevelopmentMasks) {
  RunHeader h;
  h.model = "karaoke";
  EXPECT_DOUBLE_EQ(expectedMixGain(h), 1.0);
  h.gains = {{"vocals", 0}};
  EXPECT_DOUBLE_EQ(expectedMixGain(h), 0.5);
  h.model = "medium";
  h.gains = {{"drums", 0}, {"bass", 2}};
  h.master = 0.5;
  EXPECT_DOUBLE_EQ(expectedMixGain(h), 0.5 * (0.5 + 0.25 + 0.125));
}

TEST_F(VerifyTest, ToolExitsZeroOnPassOneOnFailTwoOnUsage) {
  Fixture fixture;
  verifyFixture(fixture, dir_);
  const std::string tool = MARLO_LIVE_VERIFY;
  const std::string files = " --source " + (dir_ / "source.wav").string() + " --speaker " + (dir_ / "speaker.wav").string() +
                            " --snapshots " + (dir_ / "snapshots.jsonl").string() + " >/dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system((tool + files).c_str())), 0);
  fixture.clickAt = 1.3;
  verifyFixture(fixture, dir_);
  EXPECT_EQ(WEXITSTATUS(std::system((tool + files).c_str())), 1);
  EXPECT_EQ(WEXITSTATUS(std::system((tool + " --source >/dev/null 2>&1").c_str())), 2);
  const std::string help = (dir_ / "help.txt").string();
  EXPECT_EQ(WEXITSTATUS(std::system((tool + " --help >" + help + " 2>&1").c_str())), 0);
  std::ifstream helpText(help);
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(helpText), {}), ::testing::StartsWith("usage: marlo-live-verify"));
  EXPECT_EQ(WEXITSTATUS(std::system((tool + " --source a --speaker b --snapshots c >/dev/null 2>&1").c_str())), 2);
}

TEST(RunLogTest, ABrokenLineIsNamed) {
  RunLog log;
  std::string error;
  EXPECT_FALSE(parseRunLog("{\"phase\":\"off\"}\n", &log, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("line 1 (the run header)"));
  Fixture fixture;
  EXPECT_FALSE(parseRunLog(fixture.header.line() + "\n{\"phase\": 3}\n", &log, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("line 2 (a snapshot)"));
  EXPECT_TRUE(parseRunLog(fixture.snapshotsText(), &log, &error)) << error;
  EXPECT_EQ(log.snapshots.size(), fixture.snapshots.size());
  EXPECT_EQ(log.header.sinkStartHostNs, kSinkStart);
}

}  // namespace
}  // namespace headless
