// Every enumeration of the live vocabulary against its exact texts: the order of the cases, the
// round trip through the raw value, and texts that must not convert (other letter case, case
// names where the raw value differs, padding).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Audio/MacSystemAudioRouteChange.h"
#include "Localization/LiveFailureCode.h"
#include "Models/LiveChunkMode.h"
#include "Models/LiveContinuityEvent.h"
#include "Models/LiveOperationalState.h"
#include "Models/LivePhase.h"
#include "Models/LiveStem.h"

namespace marlo {
namespace {

using ::testing::ElementsAreArray;

// Collects the texts caseName() gives, in the order of allCases(). The checks compare this list as
// a whole, so a case that is added, removed or moved makes them fail.
template <TabledEnum E>
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const E c : allCases<E>()) out.emplace_back(caseName(c));
  return out;
}

// Compares the expected texts with what caseName() gives, then sends each case through rawValue()
// and back through fromRawValue(). A text that matches no case must yield nullopt and not some
// default case.
template <RawValueEnum E>
void expectRawValues(const char* enumName, const std::vector<std::string>& expected,
                     const std::vector<std::string>& rejected) {
  // Adds the enumeration's name to each failure, since all of them share the checks below.
  SCOPED_TRACE(enumName);
  EXPECT_THAT(names<E>(), ElementsAreArray(expected));
  for (const E c : allCases<E>()) EXPECT_EQ(fromRawValue<E>(rawValue(c)), c) << rawValue(c);
  for (const auto& text : rejected) EXPECT_EQ(fromRawValue<E>(text), std::nullopt) << '"' << text << '"';
  EXPECT_EQ(fromRawValue<E>(""), std::nullopt);
}

TEST(LiveVocabularyRawValues, EveryEnumerationRoundTripsItsExactRawValuesInOrder) {
  // The rejected texts show that matching neither ignores letter case nor trims spaces at either
  // end.
  expectRawValues<LivePhase>("LivePhase", {"off", "checking", "ready", "buffering", "live", "recovering", "stopping"},
                             {"Live", "OFF", " live", "live "});
  expectRawValues<LiveAudioDisposition>("LiveAudioDisposition", {"system", "silent", "separated"}, {"System"});
  // "inference" and "permission" begin real values, so a lookup by prefix would wrongly accept
  // them.
  expectRawValues<LiveFailureCode>("LiveFailureCode",
                                   {"performance_incompatible", "inference_failed", "permission_denied",
                                    "audio_route_failed", "model_unavailable", "audio_restoration_failed", "unknown"},
                                   {"inference", "permission", "performanceIncompatible", "Unknown"});
  expectRawValues<LiveContinuityReason>(
      "LiveContinuityReason",
      {"audio_route_changed", "capture_discontinuity", "missing_separated_output", "output_generation_reset",
       "output_underrun", "performance_incompatible", "render_heartbeat_stalled"},
      {"audioRouteChanged", "Output_Underrun"});
  expectRawValues<LiveRealtimeCapacityFailureTrigger>(
      "LiveRealtimeCapacityFailureTrigger",
      {"startup_calibration", "deadline_misses", "growing_backlog", "missing_output", "sustained_p99", "unknown"},
      {"startupCalibration", "sustainedP99"});
  expectRawValues<LiveStem>("LiveStem", {"vocals", "drums", "bass", "instrumental", "other"}, {"Vocals", "VOCALS"});
  expectRawValues<LiveSeparationType>("LiveSeparationType", {"four_stems", "karaoke"},
                                      {"fourStems", "Karaoke", "four-stems"});
  // These run from the largest chunk to the normal one and differ from the rejected texts by a
  // single letter's case, as "chunk8X" does from "chunk8x". "chunk128X" carries the doubling one
  // step past the largest case.
  expectRawValues<LiveChunkMode>("LiveChunkMode",
                                 {"chunk64X", "chunk32X", "chunk16X", "chunk8X", "chunk4X", "chunk2X", "chunkNormal"},
                                 {"chunk8x", "Chunk8X", "chunknormal", "chunk128X"});
  // "default" is a C++ keyword and cannot name an enumerator, so the spelling with an underscore
  // must not pass for the raw value.
  expectRawValues<LiveChunkStartSource>("LiveChunkStartSource", {"default", "learned", "manual"}, {"Default", "default_"});
  // Here the camel-case spelling is the raw value and the one with underscores is refused, the
  // reverse of LiveFailureCode. Bringing all enumerations to one style would therefore change
  // their texts.
  expectRawValues<LiveChunkAdaptationReason>("LiveChunkAdaptationReason",
                                             {"performance", "inferenceErrors", "missingOutput"},
                                             {"inference_errors", "missing_output"});
  expectRawValues<MacSystemAudioRouteChangeKind>(
      "MacSystemAudioRouteChangeKind",
      {"defaultOutput", "deviceAlive", "nominalSampleRate", "bufferFrameSize", "streamConfiguration",
       "captureConfiguration", "engineConfiguration", "nativeOutputGenerationReset", "nativeOutputDiscontinuity",
       "pitchProcessingFailure"},
      {"default_output", "DefaultOutput", "defaultoutput"});
}

// Covers enumerations that have names and an order but no conversion from text.
TEST(LiveVocabularyRawValues, EnumerationsWithoutRawValuesListTheirCasesInOrder) {
  // Checked when the test is compiled: giving one of these a raw value stops the build here, and
  // its texts then belong in the test above.
  static_assert(!RawValueEnum<LiveActivity> && !RawValueEnum<LiveContinuityEventKind> &&
                !RawValueEnum<LiveOperationalState::Case>);
  EXPECT_THAT(names<LiveActivity>(), ElementsAreArray({"waitingForAudio", "startingAudio", "rendering"}));
  EXPECT_THAT(names<LiveContinuityEventKind>(),
              ElementsAreArray({"interrupted", "recovered", "realtimeCapacityFailed"}));
  EXPECT_THAT(names<LiveOperationalState::Case>(),
              ElementsAreArray({"live", "off", "starting", "recovering", "stopping", "failed"}));
}

}  // namespace
}  // namespace marlo
