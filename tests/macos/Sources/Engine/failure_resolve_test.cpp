/*
 * Pins how an engine error and the name of the operation it arose under turn into one failure
 * code, and how the error types describe themselves. The first test crosses every sample error
 * with every sample operation; a row either fixes the code itself or leaves it to byOperation, a
 * small local model of the fallback. The later tests take LiveError on its own, then
 * LiveEngineError, which wraps either a LiveError or a PlatformError, and finally its making from
 * an exception in flight. The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Engine/LivePresentationFailureCode.h"
#include "Models/LiveError.h"
#include "avfaudio/error.h"

namespace marlo {
namespace {

using F = LiveFailureCode;

// The last two names differ from known ones by letter case alone. The comparisons in byOperation
// are case-sensitive, so both must end as unknown.
const char* const kOperations[] = {
    "prepare-session", "start-preroll",       "start-route",  "rebuild-route",        "stop-route",
    "schedule-route-rebuild", "inference-watchdog", "monitor-reliability", "run-inference",
    "source-output-watchdog", "output-underrun", "pitch-shift", "",      "Prepare-Session", "ROUTE",
};

// What each operation gives for an error that is neither a presentation error nor a refused
// tap: only "prepare-session", operations containing "route" and "start-preroll" are known.
F byOperation(const std::string& operation) {
  if (operation == "prepare-session") return F::model;
  // A substring match, so "schedule-route-rebuild" counts as well; "start-preroll" does not
  // contain "route" and has to be named.
  if (operation.find("route") != std::string::npos || operation == "start-preroll") return F::audioRoute;
  return F::unknown;
}

TEST(LivePresentationFailureCodeTest, ErrorTimesOperationTable) {
  av::Error avError{av::kOSStatusErrorDomain, -50, "The operation couldn’t be completed. (OSStatus error -50.)"};
  // The near misses show what makes a refused tap: the error must be a Core Audio one and name
  // exactly that call, while its status plays no part, as the row with 0 shows. The same text as a
  // plain message, or with a small first letter, falls back to the operation.
  const struct {
    const char* name;
    LiveEngineError error;
    std::optional<F> whatever;  // set when the error decides, whatever the operation
  } errors[] = {
      {"presentation performance", LiveError::presentation(F::performanceIncompatible, "slow"), F::performanceIncompatible},
      {"presentation inference", LiveError::presentation(F::inference, "stalled"), F::inference},
      {"presentation unknown", LiveError::presentation(F::unknown, "x"), F::unknown},
      {"presentation restoration", LiveError::presentation(F::audioRestoration, "x"), F::audioRestoration},
      {"refused tap", LiveError::coreAudio("AudioHardwareCreateProcessTap", 560492391), F::permission},
      {"refused tap, status 0", LiveError::coreAudio("AudioHardwareCreateProcessTap", 0), F::permission},
      {"other Core Audio call", LiveError::coreAudio("Read process tap format", -50), std::nullopt},
      {"tap call in other letter case", LiveError::coreAudio("audioHardwareCreateProcessTap", -1), std::nullopt},
      {"tap call as a message", LiveError::message("AudioHardwareCreateProcessTap"), std::nullopt},
      {"message", LiveError::message("Sonarvelle model is missing: x"), std::nullopt},
      {"route stalled", LiveError::routeStalled("The Apple audio output did not start rendering"), std::nullopt},
      {"platform error", PlatformError::from(avError), std::nullopt},
  };
  for (const auto& row : errors) {
    for (const std::string operation : kOperations) {
      // A row's own code wins even when it is unknown: "presentation unknown" under
      // "prepare-session" stays unknown, although byOperation alone would give model.
      const F expected = row.whatever ? *row.whatever : byOperation(operation);
      EXPECT_EQ(LivePresentationFailureCode::resolve(row.error, operation), expected)
          << row.name << " under \"" << operation << "\"";
    }
  }
}

TEST(LiveErrorTest, Descriptions) {
  EXPECT_EQ(LiveError::coreAudio("Start Apple Core Audio capture", -50).description(),
            "Start Apple Core Audio capture failed with CoreAudio status -50");
  EXPECT_EQ(LiveError::coreAudio("AudioDeviceStart", 1852990585).description(),
            "AudioDeviceStart failed with CoreAudio status 1852990585");
  // The lowest 32-bit value must keep its sign and all its digits.
  EXPECT_EQ(LiveError::coreAudio("x", INT32_MIN).description(), "x failed with CoreAudio status -2147483648");
  EXPECT_EQ(LiveError::message("Pitch shifting is unavailable").description(), "Pitch shifting is unavailable");
  EXPECT_EQ(LiveError::presentation(F::inference, "An Sonarvelle inference operation stopped responding").description(),
            "An Sonarvelle inference operation stopped responding");
  EXPECT_EQ(LiveError::routeStalled("The Apple audio output did not start rendering").description(),
            "The Apple audio output did not start rendering");
  const LiveError e = LiveError::coreAudio("AudioHardwareCreateProcessTap", -1);
  // what() has to give the same text as description(), so that code catching a plain
  // std::exception loses nothing.
  EXPECT_STREQ(e.what(), "AudioHardwareCreateProcessTap failed with CoreAudio status -1");
}

TEST(LiveEngineErrorTest, CarriesALiveErrorOrAPlatformErrorWithItsTypeName) {
  const LiveEngineError live = LiveError::routeStalled("stalled");
  EXPECT_EQ(live.typeName(), "MarloLiveMacOS.LiveError");
  EXPECT_EQ(live.description(), "stalled");
  ASSERT_NE(live.liveError(), nullptr);
  EXPECT_EQ(live.platformError(), nullptr);

  const av::Error avError = av::Error::osStatus(-10868);
  const LiveEngineError platform = PlatformError::from(avError);
  // Fatal on null, because the lines below dereference this pointer.
  ASSERT_NE(platform.platformError(), nullptr);
  EXPECT_EQ(platform.typeName(), "av::Error");
  EXPECT_EQ(platform.platformError()->domain(), "NSOSStatusErrorDomain");
  EXPECT_EQ(platform.platformError()->code(), -10868);
  EXPECT_EQ(platform.description(), avError.localizedDescription);
}

TEST(LiveEngineErrorTest, FromCurrentExceptionKeepsWhatWasThrown) {
  // The conversion has to happen inside the handler, since only there is an exception current. The
  // return type is spelled out because the two return statements yield different types.
  const auto caught = [](auto&& thrower) -> LiveEngineError {
    try {
      thrower();
    } catch (...) {
      return LiveEngineError::fromCurrentException();
    }
    return LiveError::message("nothing thrown");
  };
  EXPECT_EQ(caught([] { throw LiveError::coreAudio("AudioHardwareCreateProcessTap", -1); }),
            LiveEngineError(LiveError::coreAudio("AudioHardwareCreateProcessTap", -1)));
  EXPECT_EQ(caught([] { throw PlatformError("t", "d", 3, "text"); }), LiveEngineError(PlatformError("t", "d", 3, "text")));

  const LiveEngineError runtime = caught([] { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(runtime.typeName(), "std::runtime_error");
  EXPECT_EQ(runtime.description(), "disk on fire");
  // An int carries no text, so only the placeholder type name is checked.
  EXPECT_EQ(caught([] { throw 42; }).typeName(), "unknown exception");
}

}  // namespace
}  // namespace marlo
