// Telemetry events built from engine failures and failed external links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "Support/LiveTelemetryEvent.h"

namespace marlo {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Checks the events that LiveTelemetryEvent builds from an engine failure or a failed external
// link. Each FailureCase gives an operation and an error together with the fingerprint, code,
// detail and type expected from them, and one loop compares the whole event. Separate tests cover
// how a caller's context is merged into an engine failure and how the link event forms its code
// from the error's domain and number.
struct FailureCase {
  const char* name;
  std::string operation;
  LiveEngineError error;
  std::vector<std::string> fingerprint;
  std::string code;
  std::string detail;
  std::string type;
};

TEST(LiveTelemetryEvent, EngineFailureFollowsTheErrorTable) {
  // Core Audio errors put the status number in the code, detail and fingerprint as plain decimal,
  // with no four-character decoding: -50 gives "core_audio_-50". A presentation error takes its
  // code from the LiveFailureCode, so under prepare-session it gives model_unavailable and not the
  // session text that liveErrorDetail gives for that operation. Platform errors put only their
  // type name in the fingerprint, so av::Error becomes "av--error" and neither -10868 nor the
  // domain appears there.
  const FailureCase cases[] = {
      {"core audio", "start-route", LiveError::coreAudio("AudioDeviceStart", -50),
       {"live", "engine", "start-route", "core-audio", "audiodevicestart", "-50"},
       "core_audio_-50", "audiodevicestart_status_-50", "MarloLiveMacOS.LiveError"},
      {"core audio, four-character status", "start-preroll", LiveError::coreAudio("AudioHardwareCreateProcessTap", 1852797029),
       {"live", "engine", "start-preroll", "core-audio", "audiohardwarecreateprocesstap", "1852797029"},
       "core_audio_1852797029", "audiohardwarecreateprocesstap_status_1852797029", "MarloLiveMacOS.LiveError"},
      {"route stalled", "start-route", LiveError::routeStalled("The Apple audio output did not start rendering"),
       {"live", "engine", "start-route", "route-stalled"},
       "route_stalled", "route_callback_stalled", "MarloLiveMacOS.LiveError"},
      {"message", "rebuild-route", LiveError::message("The audio output is changing too often."),
       {"live", "engine", "rebuild-route", "live-error", "route_rebuild_limit_reached"},
       "route_rebuild_limit_reached", "route_rebuild_limit_reached", "MarloLiveMacOS.LiveError"},
      {"message, unknown operation", "pitch-shift", LiveError::message("Pitch shifting is unavailable"),
       {"live", "engine", "pitch-shift", "live-error", "live_operation_failed"},
       "live_operation_failed", "live_operation_failed", "MarloLiveMacOS.LiveError"},
      {"presentation", "prepare-session", LiveError::presentation(LiveFailureCode::model, "No model"),
       {"live", "engine", "prepare-session", "live-error", "model_unavailable"},
       "model_unavailable", "model_unavailable", "MarloLiveMacOS.LiveError"},
      {"platform error", "start-route", PlatformError("av::Error", "com.apple.coreaudio.avfaudio", -10868, "format"),
       {"live", "engine", "start-route", "av--error"},
       "unexpected_error", "unexpected_av--error", "av::Error"},
      {"any exception", "run-inference", PlatformError::fromException(std::runtime_error("boom")),
       {"live", "engine", "run-inference", "std--runtime_error"},
       "unexpected_error", "unexpected_std--runtime_error", "std::runtime_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = LiveTelemetryEvent::engineFailure(c.operation, c.error, {});
    EXPECT_EQ(event.message, "Marlo Live engine failed during " + c.operation);
    EXPECT_EQ(event.level, LiveTelemetryLevel::error);
    EXPECT_EQ(event.fingerprint, c.fingerprint);
    // ElementsAre demands exactly these five entries in key order, so an extra key, such as one
    // holding the error's message, would fail the test.
    EXPECT_THAT(event.context, ElementsAre(Pair("component", "engine"), Pair("error_code", c.code),
                                           Pair("error_detail", c.detail), Pair("error_type", c.type),
                                           Pair("operation", c.operation)));
  }
}

TEST(LiveTelemetryEvent, EngineFailureSanitizesTheContextThenSetsItsOwnKeys) {
  // At 300 characters this is longer than the 256 that the sanitizer leaves of a context value, so
  // the result shows whether the operation went through that cut.
  const std::string longOperation(300, 'o');
  const LiveTelemetryContext context{
      {"component", "store"},           // overridden
      {"error_code", "stale"},          // overridden
      {"model_id", "medium"},           // kept
      {"route", std::string(300, 'r')}, // cut
      {"pitch_shift_provider", "x"},    // dropped
  };
  // The order of steps matters: the caller's context is sanitized first and the event's own keys
  // are written over it. That is why "store" and "stale" lose to "engine" and "route_stalled", and
  // why the route shrinks from 300 to 256 characters while the operation keeps all 300.
  const auto event = LiveTelemetryEvent::engineFailure(longOperation, LiveError::routeStalled("x"), context);
  EXPECT_THAT(event.context,
              ElementsAre(Pair("component", "engine"), Pair("error_code", "route_stalled"),
                          Pair("error_detail", "route_callback_stalled"), Pair("error_type", "MarloLiveMacOS.LiveError"),
                          Pair("model_id", "medium"), Pair("operation", longOperation),  // set after the cut: whole
                          Pair("route", std::string(256, 'r'))));
}

TEST(LiveTelemetryEvent, ExternalURLOpenFailureBuildsItsCodeFromTheDomain) {
  // Unlike in engineFailure, the operation is normalized in the context too: "Open Support"
  // becomes "open-support" there as well as in the fingerprint.
  const auto event = LiveTelemetryEvent::externalURLOpenFailure(
      "Open Support", PlatformError("foundation::CocoaError", "NSCocoaErrorDomain", 260, "The file does not exist."));
  EXPECT_EQ(event.message, "Marlo Live could not open an external destination");
  EXPECT_EQ(event.level, LiveTelemetryLevel::error);
  EXPECT_THAT(event.fingerprint, ElementsAre("live", "external-url", "open-support", "nscocoaerrordomain_260"));
  // The detail repeats the code, and the error's message is left out: the text about the missing
  // file appears in neither message, fingerprint nor context.
  EXPECT_THAT(event.context, ElementsAre(Pair("component", "external-url"), Pair("error_code", "nscocoaerrordomain_260"),
                                         Pair("error_detail", "nscocoaerrordomain_260"),
                                         Pair("error_type", "foundation::CocoaError"), Pair("operation", "open-support")));

  // A negative number keeps its minus sign after the underscore, so domain "x-open" and -1 give
  // "x-open_-1".
  const auto negative = LiveTelemetryEvent::externalURLOpenFailure("open-terms", PlatformError("E", "x-open", -1, ""));
  EXPECT_EQ(negative.context.at("error_code"), "x-open_-1");
}

}  // namespace
}  // namespace marlo
