// A failure's off snapshot says normal system audio is restored only when it was.
#include "Engine/engine_fixture.h"

namespace marlo::testing {
namespace {

using Step = fakes::FakeEngineRoute::Step;

// One row drives one failure of a live session, with the route's stop either working or failing.
// The expected code and status show which of the two failures reaches the user.
struct RestorationCase {
  const char* name;
  bool stopFails;
  LiveFailureCode code;
  const char* status;
};

// Lets GoogleTest print the case's name instead of the raw bytes of the struct.
void PrintTo(const RestorationCase& c, std::ostream* os) { *os << c.name; }

class EngineRestorationStatus : public EngineFixture, public ::testing::WithParamInterface<RestorationCase> {};

TEST_P(EngineRestorationStatus, TheFailureOffSnapshotClaimsTheRestorationOnlyWhenTheRouteStopped) {
  const RestorationCase& c = GetParam();
  startToReady();
  playToLive();
  // Armed before the session fails, because the engine stops the route during the run below.
  if (c.stopFails) route->failNext(Step::stop, LiveError::coreAudio("Read default output device", 1937010544));
  // Changes only the fake session's state; the engine notices it while the next 500 ms run.
  session().update([](auto& f) { f.failure = LiveSessionFailurePhaseInference; });
  run(500ms);
  ASSERT_TRUE(anyFailure());
  EXPECT_EQ(taken.back().phase, LivePhase::off);
  EXPECT_EQ(taken.back().failureCode, c.code);
  EXPECT_EQ(taken.back().status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRestorationStatus,
    ::testing::Values(RestorationCase{"RouteStopped", false, LiveFailureCode::inference,
                                      "Live is off · normal system audio is restored"},
                      RestorationCase{"RouteStopFailed", true, LiveFailureCode::audioRestoration,
                                      "Live is off · normal system audio could not be restored"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace marlo::testing
