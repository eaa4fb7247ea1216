// The program's engine (makeLiveSystemEngine: the real capture, monitor, arbitration and stem
// playback graph) over the simulated server and the fake session, on one virtual-time driver.
// The default output plays a constant source; the fake session separates what the muted capture
// hands it and the graph plays it back on the device.
#include "system_engine_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;

TEST_F(SystemEngine, AStartMutesCapturesAndPlaysTheSeparatedStemsThenOffRestoresTheSystemAudio) {
  engine->apply(enabled(), 0, nullptr);
  pump();
  for (int i = 0; i < 400 && lastPhase() != LivePhase::live && !taken.back().failureCode; ++i) run(10ms);
  std::cout << "published:\n";
  for (const auto& s : taken) std::cout << "  " << rawValue(s.phase) << " \"" << s.status << "\"\n";

  std::vector<std::string> distinct;
  for (const auto& s : statuses())
    if (distinct.empty() || distinct.back() != s) distinct.push_back(s);
  EXPECT_THAT(distinct, ElementsAre("off System audio is unchanged", "checking Checking Live reliability",
                                    "checking Checking Live reliability · system audio is muted",
                                    "checking Starting the audio route", "checking Verifying the Apple audio output",
                                    "ready Ready for audio", "buffering Audio is silent · buffering separated audio",
                                    "live Live separation is active"));
  ASSERT_EQ(lastPhase(), LivePhase::live);
  EXPECT_EQ(taken.back().audioDisposition, LiveAudioDisposition::separated);
  EXPECT_GT(taken.back().capturedFrames, 0u);
  EXPECT_GT(taken.back().playbackEpoch, 0u);

  // The speakers play the separated stems (their masks add up to 1: the source's level), and
  // nothing of the source itself while Live was preparing (the tap mutes it).
  const std::size_t heardBefore = server_->sinkFrames(speakers).size();
  run(300ms);
  const std::vector<float> heard = server_->sinkFrames(speakers);
  const std::uint32_t channels = server_->sinkChannels(speakers);
  ASSERT_GT(heard.size(), heardBefore + 4800 * channels);
  EXPECT_NEAR(heard[heard.size() - channels], 0.25f, 1e-3f);
  std::size_t silentFrames = 0;
  for (std::size_t i = 0; i < heardBefore; i += channels) silentFrames += heard[i] == 0.0f;
  EXPECT_GT(silentFrames, 48'000u) << "at least a second of silence while muted and buffering";

  engine->apply(DesiredLiveState::disabled(), 0, nullptr);
  run(50ms);  // the capture worker ends at its next poll, in virtual time
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back().phase, LivePhase::off);
  EXPECT_EQ(taken.back().audioDisposition, LiveAudioDisposition::system);
  EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u) << "released once the route let go of it";
}

}  // namespace
}  // namespace marlo::testing
