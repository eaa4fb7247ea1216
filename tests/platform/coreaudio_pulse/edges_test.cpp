// The user's audio at the edges of a muting tap, on a private sound server: streams given back
// to the output the user chose meanwhile, the app and its guard killed together, and a second
// instance refused at once with its cause in words.
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "pulse_fixture.h"

namespace pulsetest {
namespace {

using namespace ca;
using ::testing::HasSubstr;

// How long the guard's reserve may take to give the streams back once the app and the guard
// were killed together (the README states it).
constexpr auto kGiveBackBound = 2000ms;

bool anyCaptureSink(const PrivateServer& server) {
  auto names = server.sinkNames();
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("marlo_live_capture_", 0) == 0; });
}

std::string sinkOf(const PrivateServer& server, unsigned input) {
  for (const auto& [index, sink] : server.sinkInputSinks())
    if (index == input) return sink;
  return "";
}

unsigned onlyNewInput(const PrivateServer& server, const std::vector<unsigned>& known) {
  for (const auto& [index, sink] : server.sinkInputSinks())
    if (std::find(known.begin(), known.end(), index) == known.end()) return index;
  return ~0u;
}

void loadSink(PrivateServer& server, const std::string& name) {
  ASSERT_EQ(server.pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "format=float32le",
                          "channels=2"}),
            0);
}

using PulseEdges = PulseFixture;

TEST_F(PulseEdges, StreamsThatFollowedTheDefaultGoToTheDefaultChosenMeanwhileOthersBackToTheirOwnSink) {
  loadSink(*server_, "phones");
  loadSink(*server_, "hdmi");
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  auto onDefault = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  const unsigned follower = server_->sinkInputSinks()[0].first;
  auto placed = server_->paplay(tone1000_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 2; }));
  const unsigned onHdmi = onlyNewInput(*server_, {follower});
  ASSERT_EQ(server_->pactl({"move-sink-input", std::to_string(onHdmi), "hdmi"}), 0);
  ASSERT_EQ(sinkOf(*server_, follower), "speaker");

  Capture capture;
  TapChain chain;
  ASSERT_EQ(chain.build(true, captureProc, &capture), 0);
  const std::string sink = backend->captureSinkName(chain.tap);
  ASSERT_TRUE(eventually([&] { return sinkOf(*server_, follower) == sink && sinkOf(*server_, onHdmi) == sink; }));

  // The user picks other speakers while Live runs.
  ASSERT_EQ(server_->pactl({"set-default-sink", "phones"}), 0);
  chain.teardown();
  EXPECT_EQ(sinkOf(*server_, follower), "phones");
  EXPECT_EQ(sinkOf(*server_, onHdmi), "hdmi");
  EXPECT_FALSE(anyCaptureSink(*server_));
}

TEST_F(PulseEdges, AppAndGuardKilledTogetherStillGiveTheStreamsBackWithinTheBound) {
  auto player = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  const unsigned input = server_->sinkInputSinks()[0].first;
  HelperApp app = startHelper(SV_PULSE_TAP_HELPER, *server_);
  ASSERT_THAT(app.sink, ::testing::StartsWith("marlo_live_capture_"));
  ASSERT_GT(app.guard, 0);
  ASSERT_TRUE(eventually([&] { return sinkOf(*server_, input) == app.sink; }));

  // A kill of the app's process group does not reach the guard: it runs in a session of its own.
  EXPECT_NE(::getpgid(app.guard), ::getpgid(app.process->pid()));
  EXPECT_EQ(::getsid(app.guard), app.guard);

  // The app tells the guard before each move, without waiting for it. On a loaded machine the
  // guard may still be starting (its reserve not yet forked) or not have read that line, and a
  // line still in the pipe dies with it. Kill it once it has forwarded all it was told.
  ASSERT_TRUE(eventually([&] { return waitsOnStandardInput(app.guard); }));
  ASSERT_EQ(::kill(app.guard, SIGKILL), 0);
  app.process->signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  app.process->wait();
  const bool givenBack = eventually([&] { return !anyCaptureSink(*server_) && sinkOf(*server_, input) == "speaker"; },
                                    kGiveBackBound + 8000ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  ASSERT_TRUE(givenBack) << "the stream stayed on " << sinkOf(*server_, input) << "; the app, guard and reserve said: "
                         << readText(app.errors);
  EXPECT_LE(took, kGiveBackBound);
  EXPECT_TRUE(eventually([&] { return speaker_->hears(440); }));
}

TEST_F(PulseEdges, ASecondInstanceIsRefusedAtOnceNamingTheOneThatHoldsTheCapture) {
  auto player = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  const unsigned input = server_->sinkInputSinks()[0].first;
  HelperApp first = startHelper(SV_PULSE_TAP_HELPER, *server_);
  ASSERT_THAT(first.sink, ::testing::StartsWith("marlo_live_capture_"));
  ASSERT_TRUE(eventually([&] { return sinkOf(*server_, input) == first.sink; }));

  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  Capture capture;
  TapChain chain;
  EXPECT_EQ(chain.build(true, captureProc, &capture), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(backend->failureCause(),
            "another Live instance, process " + std::to_string(first.process->pid()) + ", holds the system audio capture");
  // Nothing of the first instance's was touched, and an unmuted tap is still allowed.
  auto names = server_->sinkNames();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("marlo_live_capture_", 0) == 0; }), 1);
  EXPECT_EQ(sinkOf(*server_, input), first.sink);
  Capture probe;
  TapChain unmuted;
  EXPECT_EQ(unmuted.build(false, captureProc, &probe), 0);
}

TEST_F(PulseEdges, ALostServerIsNamedAsTheCauseOfEveryLaterFailure) {
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->failureCause(), "");
  server_->kill(SIGKILL);
  ASSERT_TRUE(eventually([&] { return !backend->connected(); }));
  AudioObjectID device = 0;
  std::uint32_t size = sizeof(device);
  const AudioObjectPropertyAddress dOut{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &dOut, 0, nullptr, &size, &device), kAudioHardwareNotRunningError);
  EXPECT_THAT(backend->failureCause(), ::testing::StartsWith("the sound server is gone: "));
}

}  // namespace
}  // namespace pulsetest
