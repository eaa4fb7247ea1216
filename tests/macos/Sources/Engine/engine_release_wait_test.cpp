// A restart on the engine over the fake route, on virtual time: the new session is created (and
// calibrated) only once the old one's release has ended, or once the drain time has passed.
#include "engine_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class EngineReleaseWait : public EngineFixture {
 protected:
  std::vector<std::string> runnerJobs() const {
    std::vector<std::string> names;
    for (const auto& p : deferred->pending()) names.push_back(p.name);
    return names;
  }
};

TEST_F(EngineReleaseWait, ARestartCalibratesOnlyAfterTheOldSessionsReleaseOrTheDrainTime) {
  struct Case {
    const char* name;
    std::string model;
    bool releaseEnds;  // within the drain time (200 ms here)
  };
  startToReady(enabledState("medium"));
  for (const Case& c : {Case{"the release ends", "karaoke", true}, Case{"the release hangs", "medium", false}}) {
    SCOPED_TRACE(c.name);
    logs->clear();
    engine->apply(enabledState(c.model), 0, nullptr);
    driver.advance(0ms);  // the actor's steps only; the runner's jobs wait
    EXPECT_THAT(runnerJobs(), ElementsAre("live-session-release"));
    driver.advance(150ms);
    EXPECT_THAT(runnerJobs(), ElementsAre("live-session-release")) << "no creation beside a release";
    if (c.releaseEnds) {
      ASSERT_TRUE(deferred->runNext());
      driver.advance(0ms);
      EXPECT_THAT(runnerJobs(), ElementsAre("live-session-create"));
      EXPECT_THAT(logLines(), Not(Contains(HasSubstr("release-timed-out"))));
    } else {
      driver.advance(40ms);
      EXPECT_THAT(runnerJobs(), ElementsAre("live-session-release"));
      driver.advance(10ms);
      EXPECT_THAT(runnerJobs(), ElementsAre("live-session-release", "live-session-create"));
      EXPECT_THAT(logLines(), Contains(HasSubstr("operation=prepare-session state=release-timed-out pending=1")));
    }
    run(10ms);
    EXPECT_EQ(lastPhase(), LivePhase::ready);
    EXPECT_EQ(taken.back().modelID, c.model);
  }
}

}  // namespace
}  // namespace marlo::testing
