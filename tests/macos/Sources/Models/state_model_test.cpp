/*
 * Checks the value types that describe the live engine: how a snapshot's phase and failure code
 * reduce to one operational state, when two desired states count as equal, what the off snapshot
 * holds, and how the tap and the phase choose what is heard. Each test builds plain values and
 * compares them, so no fixture or executor is needed. Some tests walk an enum through allCases or
 * compare a table with caseCount, so a new enumerator is either picked up there or makes the test
 * fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

#include "Models/DesiredLiveState.h"
#include "Models/LiveContinuityEvent.h"
#include "Models/LiveOperationalState.h"
#include "Models/LiveSnapshot.h"

namespace marlo {
namespace {

// Giving LiveSnapshot an operator== stops this file from compiling, which is why the off test
// below checks field by field.
static_assert(!std::equality_comparable<LiveSnapshot>, "consumers compare the snapshot fields they need");

TEST(LiveOperationalStateTest, FailureCodeWinsOverEveryPhaseThenEachPhaseMaps) {
  struct Row {
    LivePhase phase;
    LiveOperationalState expected;
  };
  const Row rows[] = {
      {LivePhase::off, LiveOperationalState::off()},
      {LivePhase::checking, LiveOperationalState::starting()},
      {LivePhase::ready, LiveOperationalState::live(LiveActivity::waitingForAudio)},
      {LivePhase::buffering, LiveOperationalState::live(LiveActivity::startingAudio)},
      {LivePhase::live, LiveOperationalState::live(LiveActivity::rendering)},
      {LivePhase::recovering, LiveOperationalState::recovering()},
      {LivePhase::stopping, LiveOperationalState::stopping()},
  };
  for (const auto& row : rows) {
    // A fresh snapshot per row starts without a failure code. The phase-only check has to run
    // before the inner loop, because that loop leaves its last code set, and from then on of()
    // gives failed() whatever the phase.
    LiveSnapshot snapshot;
    snapshot.phase = row.phase;
    EXPECT_EQ(LiveOperationalState::of(snapshot), row.expected) << rawValue(row.phase);
    for (const LiveFailureCode code : allCases<LiveFailureCode>()) {
      snapshot.failureCode = code;
      EXPECT_EQ(LiveOperationalState::of(snapshot), LiveOperationalState::failed())
          << rawValue(row.phase) << " with " << rawValue(code);
    }
  }
}

TEST(LiveOperationalStateTest, LiveStatesAreEqualOnlyWithEqualActivities) {
  EXPECT_EQ(LiveOperationalState::live(LiveActivity::rendering), LiveOperationalState::live(LiveActivity::rendering));
  EXPECT_NE(LiveOperationalState::live(LiveActivity::rendering), LiveOperationalState::live(LiveActivity::startingAudio));
  EXPECT_NE(LiveOperationalState::off(), LiveOperationalState::stopping());
  // A state other than live answers with an empty optional here, not with some default activity.
  EXPECT_EQ(LiveOperationalState::failed().activity(), std::nullopt);
}

TEST(DesiredLiveStateTest, DisabledEqualsTheSameFiveFieldsAndAMissingStemIsNotOnePointZero) {
  const DesiredLiveState& disabled = DesiredLiveState::disabled();
  EXPECT_FALSE(disabled.enabled);
  EXPECT_EQ(disabled.modelID, "medium");
  EXPECT_EQ(disabled.masterGain, 1.0f);
  EXPECT_EQ(disabled.pitchShiftSemitones, 0);
  EXPECT_EQ(&disabled, &DesiredLiveState::disabled());  // built once

  // Only modelID and gains are filled in, so equality with disabled() also pins the defaults of
  // enabled, masterGain and pitchShiftSemitones at false, 1.0 and 0.
  DesiredLiveState same;
  same.modelID = "medium";
  same.gains = {{LiveStem::vocals, 1.0f}, {LiveStem::drums, 1.0f}, {LiveStem::bass, 1.0f},
                {LiveStem::instrumental, 1.0f}, {LiveStem::other, 1.0f}};
  EXPECT_EQ(same, disabled);

  DesiredLiveState missing = same;
  missing.gains.erase(LiveStem::instrumental);
  EXPECT_NE(missing, disabled);
  // ...although whoever reads the gain treats both alike.
  EXPECT_EQ(missing.gain(LiveStem::instrumental), disabled.gain(LiveStem::instrumental));

  // The unary plus turns each captureless lambda into a plain function pointer. Without it every
  // lambda has its own type and the braced list has no common element type to deduce. Each entry
  // changes one field, so a field left out of the comparison fails its own pass.
  for (auto field : {+[](DesiredLiveState& s) { s.enabled = true; }, +[](DesiredLiveState& s) { s.modelID = "karaoke"; },
                     +[](DesiredLiveState& s) { s.masterGain = 0.5f; }, +[](DesiredLiveState& s) { s.pitchShiftSemitones = 1; }}) {
    DesiredLiveState changed = disabled;
    field(changed);
    EXPECT_NE(changed, disabled);
  }
}

TEST(DesiredLiveStateTest, ANanGainNeverComparesEqual) {
  DesiredLiveState a = DesiredLiveState::disabled();
  a.gains[LiveStem::vocals] = std::numeric_limits<float>::quiet_NaN();
  const DesiredLiveState copy = a;
  // NaN is unequal to itself, so even an exact copy differs. The second half compares one object
  // with itself, which would fail if operator== took a shortcut on equal addresses. Code that
  // detects changes with this comparison sees a change every time while a gain is NaN.
  EXPECT_NE(a, copy);
  DesiredLiveState b = DesiredLiveState::disabled();
  b.masterGain = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(b, b);
}

TEST(LiveSnapshotTest, OffIsTheSnapshotOfAnEngineThatNeverStarted) {
  const LiveSnapshot& off = LiveSnapshot::off();
  EXPECT_EQ(off.phase, LivePhase::off);
  EXPECT_EQ(off.modelID, "medium");
  EXPECT_EQ(off.status, "System audio is unchanged");
  EXPECT_EQ(off.audioDisposition, LiveAudioDisposition::system);
  EXPECT_EQ(off.failureCode, std::nullopt);
  EXPECT_EQ(off.continuityEvent, std::nullopt);
  EXPECT_EQ(off.backend, std::nullopt);
  EXPECT_EQ(off.errorMessage, std::nullopt);
  EXPECT_EQ(off.lastChunkAdaptation, std::nullopt);
  EXPECT_EQ(off.estimatedTotalLatencyMs, std::nullopt);
  EXPECT_EQ(off.outputPeakDBFS, std::nullopt);
  // One total stands for seven checks: counters that cannot go negative add up to zero only when
  // each of them is zero.
  EXPECT_EQ(off.capturedFrames + off.droppedInputFrames + off.missingFrames + off.playbackEpoch +
                off.retainedLeadFrames + off.scheduledLeadFrames + off.latencyMeasurementCount,
            0u);
  EXPECT_EQ(off.compatibility + off.performanceSamples + off.performanceRequiredSamples + off.inferenceWindowFrames +
                off.calibrationWarmupOutputs + off.calibrationMeasuredOutputs,
            0u);
  EXPECT_FALSE(off.isAdapting);
  EXPECT_EQ(LiveOperationalState::of(off), LiveOperationalState::off());
}

TEST(LiveAudioDispositionTest, TapAndPhaseDecideWhatTheUserHears) {
  for (const LivePhase phase : allCases<LivePhase>()) {
    // Without the tap the system's own sound is heard in every phase, even live. With it, only
    // live gives separated sound: (true, buffering) is silent, (false, buffering) is system.
    EXPECT_EQ(audioDisposition(false, phase), LiveAudioDisposition::system) << rawValue(phase);
    EXPECT_EQ(audioDisposition(true, phase),
              phase == LivePhase::live ? LiveAudioDisposition::separated : LiveAudioDisposition::silent)
        << rawValue(phase);
  }
}

TEST(LiveContinuityReasonTest, EachReasonCarriesItsCauseCategory) {
  using R = LiveContinuityReason;
  const std::pair<R, const char*> rows[] = {
      {R::audioRouteChanged, "audio_route"},       {R::captureDiscontinuity, "capture"},
      {R::missingSeparatedOutput, "separation_output"}, {R::outputGenerationReset, "audio_route"},
      {R::outputUnderrun, "audio_route"},          {R::performanceIncompatible, "compute_capacity"},
      {R::renderHeartbeatStalled, "audio_route"},
  };
  // Stops the test when a reason is added without a row, which the loop alone would not notice.
  ASSERT_EQ(std::size(rows), caseCount<R>);
  for (const auto& [reason, category] : rows) EXPECT_EQ(causeCategory(reason), category) << rawValue(reason);
}

}  // namespace
}  // namespace marlo
