// The muted capture once the sound server is back, on a private server: a server killed and
// started again under the mute, a capture sink the server would not unload once, an app started
// before its server, a server frozen as Live turns off, and the guard's reserve waiting for the
// app without polling. And on the simulated server: a failed destroy keeps its tap, and a tap the
// audio system no longer has is forgotten.
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Audio/MacMutedSystemCapture.h"
#include "Models/LiveError.h"
#include "pulse_fixture.h"
#include "pulseaudio_backend/faults.h"
#include "simaudio/server.h"

namespace pulsetest {
namespace {

using marlo::LiveError;
using marlo::MacMutedSystemCapture;
using ::testing::HasSubstr;

std::vector<std::string> captureSinks(const PrivateServer& server) {
  std::vector<std::string> found;
  for (const auto& name : server.sinkNames())
    if (name.rfind("marlo_live_capture_", 0) == 0) found.push_back(name);
  return found;
}

// Every stream of the server plays on a capture sink, and there is one.
bool allCaptured(const PrivateServer& server) {
  const auto inputs = server.sinkInputSinks();
  return !inputs.empty() && std::all_of(inputs.begin(), inputs.end(), [](const auto& in) {
    return in.second.rfind("marlo_live_capture_", 0) == 0;
  });
}

// Every stream plays on the sink named for it (by its position in the list of inputs), and no
// capture sink is left.
bool restored(const PrivateServer& server, const std::map<unsigned, std::string>& expected) {
  if (!captureSinks(server).empty()) return false;
  const auto inputs = server.sinkInputSinks();
  if (inputs.size() != expected.size()) return false;
  for (const auto& [index, sink] : inputs) {
    auto it = expected.find(index);
    if (it == expected.end() || it->second != sink) return false;
  }
  return true;
}

ca::AudioObjectID readDefaultOutput() {
  ca::AudioObjectPropertyAddress address{ca::kAudioHardwarePropertyDefaultOutputDevice, ca::kAudioObjectPropertyScopeGlobal,
                                         ca::kAudioObjectPropertyElementMain};
  ca::AudioObjectID device = 0;
  std::uint32_t size = sizeof device;
  return ca::AudioObjectGetPropertyData(ca::kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) == 0 ? device : 0;
}

class LiveAgain : public PulseFixture {
 protected:
  void TearDown() override {
    capture.reset();  // releases while the backend is still installed
    PulseFixture::TearDown();
  }
  unsigned onlyInput() const {
    const auto inputs = server_->sinkInputSinks();
    return inputs.size() == 1 ? inputs[0].first : ~0u;
  }

  std::unique_ptr<MacMutedSystemCapture> capture = std::make_unique<MacMutedSystemCapture>();
};

TEST_F(LiveAgain, AServerKilledAndStartedAgainUnderTheMuteIsMutedAgainWithoutAnError) {
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  auto player = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  capture->acquireMute({});
  ASSERT_TRUE(eventually([&] { return allCaptured(*server_); }));

  server_->stop();
  ASSERT_TRUE(eventually([&] { return !backend->connected(); }));
  std::string error;
  ASSERT_TRUE(server_->restart(&error)) << error;
  player = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));

  // Live off: the tap went with the server, so nothing mutes and nothing is kept to retry.
  EXPECT_NO_THROW(capture->releaseMute());
  EXPECT_EQ(capture->tapID(), 0u);
  EXPECT_TRUE(backend->connected());

  // Live on again: the server that came back is muted.
  capture->acquireMute({});
  EXPECT_NE(capture->tapID(), 0u);
  EXPECT_TRUE(eventually([&] { return allCaptured(*server_); }));
  capture->releaseMute();
  const unsigned input = onlyInput();
  EXPECT_TRUE(eventually([&] { return restored(*server_, {{input, "speaker"}}); }));
}

TEST_F(LiveAgain, ACaptureSinkTheServerWouldNotUnloadOnceGoesAtTheNextStart) {
  ASSERT_NE(connect(), nullptr);
  auto player = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  const unsigned input = onlyInput();
  capture->acquireMute({});
  ASSERT_TRUE(eventually([&] { return allCaptured(*server_); }));
  const auto first = captureSinks(*server_);
  ASSERT_EQ(first.size(), 1u);

  pulseaudio_backend::faults::failNextModuleUnloads(1);
  try {
    capture->releaseMute();
    ADD_FAILURE() << "the refused unload went unreported";
  } catch (const LiveError& e) {
    EXPECT_THAT(e.description(), HasSubstr("AudioHardwareDestroyProcessTap"));
  }
  EXPECT_NE(capture->tapID(), 0u) << "the tap is kept for a retry";
  EXPECT_EQ(captureSinks(*server_), first);

  // The next start removes the old sink and mutes with a new one.
  capture->acquireMute({});
  const auto second = captureSinks(*server_);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
  EXPECT_TRUE(eventually([&] { return allCaptured(*server_); }));
  capture->releaseMute();
  EXPECT_TRUE(eventually([&] { return restored(*server_, {{input, "speaker"}}); }));
}

TEST_F(LiveAgain, AnAppStartedBeforeItsServerUsesTheServerOnceItRuns) {
  auto backend = connectBeforeServer();
  ASSERT_NE(backend, nullptr);
  EXPECT_FALSE(backend->connected());
  EXPECT_THAT(backend->failureCause(), HasSubstr("cannot connect to the sound server"));
  EXPECT_EQ(readDefaultOutput(), 0u);  // a Live start now fails with the route's error

  std::string error;
  ASSERT_TRUE(server_->restart(&error)) << error;
  EXPECT_NE(readDefaultOutput(), 0u);
  EXPECT_TRUE(backend->connected());
  auto player = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  const unsigned input = onlyInput();
  capture->acquireMute({});
  EXPECT_TRUE(eventually([&] { return allCaptured(*server_); }));
  capture->releaseMute();
  EXPECT_TRUE(eventually([&] { return restored(*server_, {{input, "speaker"}}); }));
  capture.reset();
}

// A query the frozen server never answers proves nothing: the tap is kept, and once the app has
// ended its guard gives the streams back when the server answers again.
TEST_F(LiveAgain, AServerFrozenAsLiveTurnsOffGetsItsStreamsBackWhenItAnswersAgain) {
  ASSERT_EQ(server_->pactl({"load-module", "module-null-sink", "sink_name=phones", "rate=48000", "format=float32le",
                            "channels=2"}),
            0);
  pulseaudio_backend::Config config;
  config.server = server_->serverString();
  config.requestTimeout = 1000ms;
  std::string error;
  auto backend = pulseaudio_backend::Backend::create(config, &error);
  ASSERT_NE(backend, nullptr) << error;
  ca::installBackend(backend);
  auto onDefault = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  const unsigned follower = onlyInput();
  auto onPhones = server_->paplay(tone1000_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 2; }));
  unsigned placed = ~0u;
  for (const auto& [index, sink] : server_->sinkInputSinks())
    if (index != follower) placed = index;
  ASSERT_EQ(server_->pactl({"move-sink-input", std::to_string(placed), "phones"}), 0);
  capture->acquireMute({});
  ASSERT_TRUE(eventually([&] { return allCaptured(*server_); }));

  server_->kill(SIGSTOP);
  EXPECT_THROW(capture->releaseMute(), LiveError);
  EXPECT_NE(capture->tapID(), 0u);
  // The app ends while the server is still frozen.
  capture.reset();
  ca::installBackend(nullptr);
  backend.reset();
  std::this_thread::sleep_for(1500ms);  // the guard meets the frozen server too (the outcome is the same either way)
  server_->kill(SIGCONT);
  EXPECT_TRUE(eventually([&] { return restored(*server_, {{follower, "speaker"}, {placed, "phones"}}); }, 15000ms))
      << "streams and sinks now: " << ::testing::PrintToString(server_->sinkInputSinks()) << "\n" << readText(server_->folder() + "/server.log");
}

// --- the guard's reserve ---

long voluntarySwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

TEST_F(LiveAgain, TheGuardsReserveWaitsForTheAppWithoutPollingAndStillGivesTheStreamsBack) {
  auto player = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  const unsigned input = onlyInput();
  HelperApp helper = startHelper(SV_PULSE_TAP_HELPER, *server_);
  ASSERT_NE(helper.process, nullptr);
  ASSERT_EQ(helper.word, "ready") << readText(helper.errors);
  Child* app = helper.process.get();
  const pid_t guard = helper.guard;
  ASSERT_TRUE(eventually([&] { return allCaptured(*server_); }));
  pid_t reserve = 0;
  ASSERT_TRUE(eventually([&] { return (reserve = childOf(guard)) != 0; }));

  // The guard dies; the app lives on: the reserve waits for the app.
  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  std::this_thread::sleep_for(300ms);  // the reserve has seen its link end and waits now
  const long before = voluntarySwitches(reserve);
  std::this_thread::sleep_for(1000ms);
  const long after = voluntarySwitches(reserve);
  ASSERT_GE(before, 0);
  // Looking every 20 ms wakes it about 50 times a second; a wait on the app, never.
  EXPECT_LE(after - before, 5);

  app->signal(SIGKILL);
  app->wait();
  EXPECT_TRUE(eventually([&] { return restored(*server_, {{input, "speaker"}}); }));
}

// --- the simulated server ---

TEST(SimulatedServerTaps, AFailedDestroyKeepsTheTapAndATapTheServerNoLongerHasIsForgotten) {
  constexpr ca::OSStatus kWhat = ca::kAudioHardwareUnspecifiedError;
  for (const bool retryByMuting : {false, true}) {
    SCOPED_TRACE(retryByMuting ? "retried by the next mute" : "retried by the next release");
    auto server = simaudio::Server::create();
    simaudio::OutputDeviceSpec speakers;
    speakers.uid = "speakers";
    speakers.name = "Speakers";
    server->addOutputDevice(speakers);
    ca::BackendScope installed(server);
    MacMutedSystemCapture capture;
    capture.acquireMute({});
    const ca::AudioObjectID tap = capture.tapID();

    server->failNext(simaudio::Call::destroyProcessTap, kWhat);
    EXPECT_THROW(capture.releaseMute(), LiveError);
    ASSERT_EQ(server->taps().size(), 1u) << "the server keeps a tap it failed to destroy";
    EXPECT_EQ(capture.tapID(), tap);

    // Gone behind the capture's back, as a tap is when its sound server went.
    ASSERT_EQ(server->destroyProcessTap(tap), ca::kAudioHardwareNoError);
    if (retryByMuting) {
      capture.acquireMute({});
      EXPECT_NE(capture.tapID(), 0u);
      EXPECT_NE(capture.tapID(), tap);
      EXPECT_EQ(server->taps().size(), 1u);
      capture.releaseMute();
    } else {
      EXPECT_NO_THROW(capture.releaseMute());
    }
    EXPECT_EQ(capture.tapID(), 0u);
    EXPECT_TRUE(server->taps().empty());
  }
}

}  // namespace
}  // namespace pulsetest
