// What a muting tap takes and what it leaves, on PulseAudio and on PipeWire: streams that carry
// our own output on to the device (a virtual default sink's feed, a PipeWire loopback's, a relay
// client) stay where they are so the speaker hears the mix, while a module's stream beside that
// chain (a microphone's loopback) is captured; a stream the server may not move is muted for Live
// instead of failing it; WirePlumber's stored routing ends as it began.
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "pulse_fixture.h"

namespace pulsetest {
namespace {

using namespace ca;

// Our own output, as the mixer plays it: a 1000 Hz tone on the default output device.
struct Mix {
  std::atomic<std::uint64_t> phase{0};
  double hz = 1000;
};

OSStatus mixProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out,
                 const AudioTimeStamp*, void* client) {
  auto& mix = *static_cast<Mix*>(client);
  if (!out || out->mNumberBuffers == 0 || !out->mBuffers[0].mData) return 0;
  AudioBuffer& b = out->mBuffers[0];
  const std::uint32_t channels = std::max<std::uint32_t>(b.mNumberChannels, 1);
  const std::size_t frames = b.mDataByteSize / (channels * sizeof(float));
  auto* data = static_cast<float*>(b.mData);
  std::uint64_t phase = mix.phase.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < frames; ++i, ++phase)
    for (std::uint32_t c = 0; c < channels; ++c)
      data[i * channels + c] = static_cast<float>(0.3 * std::sin(2 * M_PI * mix.hz * static_cast<double>(phase % 48000) / 48000));
  mix.phase.store(phase, std::memory_order_relaxed);
  return 0;
}

// Plays the mix on the default output device (or on `on`) until destroyed.
struct MixPlayer {
  AudioObjectID device = 0;
  AudioDeviceIOProcID proc = nullptr;
  Mix mix;
  OSStatus start(AudioObjectID on = 0) {
    const AudioObjectPropertyAddress def{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
    std::uint32_t size = sizeof(device);
    if (on)
      device = on;
    else if (OSStatus st = AudioObjectGetPropertyData(kAudioObjectSystemObject, &def, 0, nullptr, &size, &device))
      return st;
    if (OSStatus st = AudioDeviceCreateIOProcID(device, mixProc, &mix, &proc)) return st;
    return AudioDeviceStart(device, proc);
  }
  ~MixPlayer() {
    if (!proc) return;
    AudioDeviceStop(device, proc);
    AudioDeviceDestroyIOProcID(device, proc);
  }
};

// Sink input index → (sink name, muted), from pactl.
std::map<unsigned, std::pair<std::string, bool>> inputStates(const PrivateServer& server) {
  std::map<unsigned, std::pair<std::string, bool>> states;
  for (const auto& [index, sink] : server.sinkInputSinks()) states[index].first = sink;
  std::string out;
  server.pactl({"list", "sink-inputs"}, &out);
  std::istringstream lines(out);
  std::string line;
  unsigned current = ~0u;
  while (std::getline(lines, line)) {
    if (line.rfind("Sink Input #", 0) == 0) current = static_cast<unsigned>(std::stoul(line.substr(12)));
    const auto mute = line.find("Mute: ");
    if (mute != std::string::npos && states.count(current)) states[current].second = line.compare(mute + 6, 3, "yes") == 0;
  }
  return states;
}

std::vector<unsigned> inputsOn(const PrivateServer& server, const std::string& prefix) {
  std::vector<unsigned> found;
  for (const auto& [index, state] : inputStates(server))
    if (state.first.rfind(prefix, 0) == 0) found.push_back(index);
  return found;
}

std::unique_ptr<Child> testClient(const PrivateServer& server, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {SV_PULSE_TEST_CLIENT, server.serverString()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child::spawn(argv, server.env(), "", nullptr, server.folder() + "/client.log");
}

// What the server has, for failure messages.
std::string describe(const PrivateServer& server) {
  std::string inputs, outputs, sinks;
  server.pactl({"list", "sink-inputs"}, &inputs);
  server.pactl({"list", "short", "source-outputs"}, &outputs);
  server.pactl({"list", "short", "sinks"}, &sinks);
  return "sink inputs:\n" + inputs + "source outputs:\n" + outputs + "sinks:\n" + sinks;
}

// Whether the server loaded it; its index in `*index`.
bool loadModule(const PrivateServer& server, const std::vector<std::string>& args, std::string* index = nullptr) {
  std::vector<std::string> argv = {"load-module"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (server.pactl(argv, &out) != 0) return false;
  if (index) *index = out.substr(0, out.find('\n'));
  return true;
}

// A microphone heard on the speaker through a loopback module beside the default's chain: a
// 700 Hz tone that this process plays into a null sink "mic" (a process's own streams are never
// captured), whose monitor the module plays on the speaker.
struct Microphone {
  MixPlayer tone;
  OSStatus start(const PrivateServer& server, const pulseaudio_backend::Backend& backend) {
    if (!loadModule(server, {"module-null-sink", "sink_name=mic", "rate=48000", "format=float32le", "channels=2"}) ||
        !loadModule(server, {"module-loopback", "source=mic.monitor", "sink=speaker", "latency_msec=60"}))
      return kAudioHardwareUnspecifiedError;
    AudioObjectID mic = 0;
    if (!eventually([&] { return (mic = backend.deviceForSinkName("mic")) != 0; })) return kAudioHardwareBadDeviceError;
    tone.mix.hz = 700;
    return tone.start(mic);
  }
};

// With a virtual sink made the default (`defaultSink`), a program on it and a microphone's
// loopback beside: during Live the speaker hears the mix through the default's chain and neither
// the program nor the microphone, which are both captured; afterwards every stream is back.
void expectTheChainCarriesTheMixAndTheRestIsCaptured(const PrivateServer& server, const SpeakerRecorder& speaker,
                                                     const pulseaudio_backend::Backend& backend, const std::string& defaultSink) {
  auto player = testClient(server, {"play", "440", "--name=music player"});  // plays until killed
  // The program reaches the speaker through the default sink's chain, the microphone beside it.
  ASSERT_TRUE(eventually([&] { return speaker.hears(440) && speaker.hears(700); }, 10s)) << describe(server);
  const auto before = server.sinkInputSinks();
  {
    Capture capture;
    TapChain chain;
    ASSERT_EQ(chain.build(true, captureProc, &capture), 0) << backend.failureCause();
    MixPlayer mix;
    ASSERT_EQ(mix.start(), 0);
    ASSERT_EQ(mix.device, backend.deviceForSinkName(defaultSink));
    // The program and the microphone's loopback are on the capture sink, the chain is not.
    EXPECT_TRUE(eventually([&] { return inputsOn(server, "marlo_live_capture_").size() == 2; })) << describe(server);
    EXPECT_TRUE(eventually([&] { return speaker.hears(1000) && !speaker.hears(440, 0.02) && !speaker.hears(700, 0.02); }, 10s))
        << describe(server);
    EXPECT_TRUE(eventually([&] {
      auto r = capture.recent();
      return r.size() == 2 * 4800 && toneLevel(r.data(), 4800, 440) > 0.2 && toneLevel(r.data(), 4800, 700) > 0.1 &&
             toneLevel(r.data(), 4800, 1000) < 0.02;
    }, 10s)) << "the capture holds the program and the microphone, not the mix\n" << describe(server);
  }
  EXPECT_TRUE(eventually([&] { return server.sinkInputSinks() == before; })) << describe(server);
}

using Routes = BothServersFixture;

// Virtual default sinks made with modules, a relay client that records the default sink's monitor
// and plays it on, and both in a row: their streams carry the mix to the speaker during Live.
TEST_P(Routes, VirtualDefaultSinkOrRelayKeepsCarryingTheMixToTheSpeaker) {
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  Microphone microphone;
  ASSERT_EQ(microphone.start(*server_, *backend), 0) << describe(*server_);
  struct Case {
    const char* name;
    const char* defaultSink;
    std::vector<std::vector<std::string>> modules;
    bool relay;  // a program that records fx's monitor and plays it on the speaker
  };
  const std::vector<std::string> fx = {"module-null-sink", "sink_name=fx", "rate=48000", "format=float32le", "channels=2"};
  const Case cases[] = {
      {"remap sink", "eq", {{"module-remap-sink", "sink_name=eq", "master=speaker"}}, false},
      {"relay client", "fx", {fx}, true},
      {"remap sink onto a relay: two links", "eq", {fx, {"module-remap-sink", "sink_name=eq", "master=fx"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> loaded;
    for (const auto& module : c.modules) ASSERT_TRUE(loadModule(*server_, module, &loaded.emplace_back()));
    ASSERT_EQ(server_->pactl({"set-default-sink", c.defaultSink}), 0);
    ASSERT_TRUE(eventually([&] { return server_->defaultSink() == c.defaultSink; }));
    // After the default changed: PulseAudio moves a stream that named its sink at connection to
    // a new default as well.
    std::unique_ptr<Child> relay;
    if (c.relay) relay = testClient(*server_, {"relay", "fx.monitor", "speaker"});
    ASSERT_NO_FATAL_FAILURE(expectTheChainCarriesTheMixAndTheRestIsCaptured(*server_, *speaker_, *backend, c.defaultSink));
    relay.reset();
    ASSERT_EQ(server_->pactl({"set-default-sink", "speaker"}), 0);
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) ASSERT_EQ(server_->pactl({"unload-module", *it}), 0);
  }
}

// A virtual sink made the default during Live (or named the next default when a headset goes):
// its stream, captured while it carried nothing of ours, is given back to carry the mix that now
// plays into it to the speaker, while the program stays captured.
TEST_P(Routes, VirtualSinkMadeTheDefaultDuringLiveGetsItsStreamBack) {
  ASSERT_TRUE(loadModule(*server_, {"module-remap-sink", "sink_name=eq", "master=speaker"}));
  auto player = testClient(*server_, {"play", "440", "--name=music player"});  // plays until killed
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 2 && speaker_->hears(440); }, 10s));
  const auto before = server_->sinkInputSinks();
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  {
    Capture capture;
    TapChain chain;
    ASSERT_EQ(chain.build(true, captureProc, &capture), 0) << backend->failureCause();
    ASSERT_TRUE(eventually([&] { return inputsOn(*server_, "marlo_live_capture_").size() == 2; })) << describe(*server_);
    ASSERT_EQ(server_->pactl({"set-default-sink", "eq"}), 0);
    const AudioObjectPropertyAddress def{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_TRUE(eventually([&] {
      AudioObjectID device = 0;
      std::uint32_t size = sizeof(device);
      return AudioObjectGetPropertyData(kAudioObjectSystemObject, &def, 0, nullptr, &size, &device) == 0 &&
             device == backend->deviceForSinkName("eq");
    }));
    MixPlayer mix;  // as Live rebuilds its output on the new default
    ASSERT_EQ(mix.start(), 0);
    EXPECT_TRUE(eventually([&] { return inputsOn(*server_, "marlo_live_capture_").size() == 1; })) << describe(*server_);
    EXPECT_TRUE(eventually([&] { return speaker_->hears(1000) && !speaker_->hears(440, 0.02); }, 10s)) << describe(*server_);
  }
  ASSERT_EQ(server_->pactl({"set-default-sink", "speaker"}), 0);
  EXPECT_TRUE(eventually([&] { return server_->sinkInputSinks() == before; })) << describe(*server_);
}

// A program that forbids moving its stream does not stop Live: its stream is muted while Live
// runs (also one that starts during Live) and unmuted after; the others are captured as usual.
TEST_P(Routes, UnmovableStreamIsMutedDuringLiveAndUnmutedAfter) {
  auto unmovable = testClient(*server_, {"play", "1000", "--dont-move"});
  auto player = testClient(*server_, {"play", "440", "--name=music player"});  // plays until killed
  ASSERT_TRUE(eventually([&] { return inputStates(*server_).size() == 2; }, 10s));
  ASSERT_TRUE(eventually([&] { return speaker_->hears(1000) && speaker_->hears(440); }, 10s));
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  std::unique_ptr<Child> late;
  {
    Capture capture;
    TapChain chain;
    ASSERT_EQ(chain.build(true, captureProc, &capture), 0) << backend->failureCause();
    // A tone of its own: two players of one tone sum on the speaker at a phase set by when each
    // started, and near opposite phase they cancel for as long as both play.
    late = testClient(*server_, {"play", "700", "--dont-move"});
    ASSERT_TRUE(eventually([&] { return inputStates(*server_).size() == 3; }));
    // Captured: the music player. Muted where they are: both unmovable players (or, where the
    // server moves them after all, captured too); the speaker hears neither.
    EXPECT_TRUE(eventually([&] {
      for (const auto& [index, state] : inputStates(*server_))
        if (state.first.rfind("marlo_live_capture_", 0) != 0 && !state.second) return false;
      return true;
    })) << "every stream is either on the capture sink or muted";
    EXPECT_TRUE(eventually([&] { return speaker_->silent(); }));
    EXPECT_TRUE(eventually([&] {
      auto r = capture.recent();
      return r.size() == 2 * 4800 && toneLevel(r.data(), 4800, 440) > 0.2;
    }));
  }
  // Normal audio back: nothing muted, nothing left on a capture sink.
  EXPECT_TRUE(eventually([&] {
    auto states = inputStates(*server_);
    return states.size() == 3 && std::none_of(states.begin(), states.end(), [](const auto& s) {
             return s.second.second || s.second.first.rfind("marlo_live_capture_", 0) == 0;
           });
  })) << describe(*server_);
  EXPECT_TRUE(eventually([&] { return speaker_->hears(1000) && speaker_->hears(700) && speaker_->hears(440); }, 10s));
}

// The app killed while it holds unmovable streams muted: whoever undoes its capture sink (the
// guard, or the guard's reserve when the guard was killed first) unmutes them and gives the moved
// stream back; a held stream that ended meanwhile does not keep the rest from being undone.
TEST_P(Routes, UnmovableStreamHeldByAKilledAppIsUnmutedByItsGuard) {
  for (const bool guardKilledToo : {false, true}) {
    SCOPED_TRACE(guardKilledToo ? "the app and its guard killed: the reserve undoes" : "the app killed: the guard undoes");
    // Names of their own in each round: the server may store a program's mute.
    const std::string round = guardKilledToo ? "2" : "1";
    auto unmovable = testClient(*server_, {"play", "1000", "--dont-move", "--name=unmovable " + round});
    auto ending = testClient(*server_, {"play", "1000", "--dont-move", "--name=ending " + round});
    auto player = testClient(*server_, {"play", "440", "--name=music player " + round});
    // Each on the speaker: PipeWire shows a new stream on no sink until WirePlumber links it,
    // which takes a while on a loaded machine, and the streams must end where they were linked.
    ASSERT_TRUE(eventually([&] {
      const auto states = inputStates(*server_);
      return states.size() == 3 && std::all_of(states.begin(), states.end(), [](const auto& s) { return s.second.first == "speaker"; });
    }, 10s)) << describe(*server_);
    const auto before = inputStates(*server_);
    HelperApp helper = startHelper(SV_PULSE_TAP_HELPER, *server_);
    ASSERT_NE(helper.process, nullptr);
    ASSERT_EQ(helper.word, "ready") << readText(helper.errors);
    Child* app = helper.process.get();
    const std::string sink = helper.sink;
    const pid_t guard = helper.guard;
    ASSERT_TRUE(eventually([&] {
      const auto states = inputStates(*server_);
      return std::all_of(states.begin(), states.end(), [&](const auto& s) { return s.second.first == sink || s.second.second; });
    })) << "every stream is either on the capture sink or muted\n" << describe(*server_);

    ending.reset();
    ASSERT_TRUE(eventually([&] { return inputStates(*server_).size() == 2; }));
    if (guardKilledToo) {
      ASSERT_TRUE(eventually([&] { return waitsOnStandardInput(guard); }));
      ASSERT_EQ(::kill(guard, SIGKILL), 0);
    }
    app->signal(SIGKILL);
    app->wait();
    EXPECT_TRUE(eventually([&] {
      const auto states = inputStates(*server_);
      return states.size() == 2 && std::all_of(states.begin(), states.end(), [&](const auto& s) {
               return !s.second.second && before.count(s.first) && s.second.first == before.at(s.first).first;
             });
    }, 10s)) << "the app, guard and reserve said: " << readText(helper.errors) << "\n" << describe(*server_);
    EXPECT_TRUE(eventually([&] { return speaker_->hears(1000) && speaker_->hears(440); }, 10s));
    unmovable.reset();
    player.reset();
    ASSERT_TRUE(eventually([&] { return inputStates(*server_).empty(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, Routes, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire), serverKindParamName);

class PipeWireGraph : public PulseFixture {
 protected:
  ServerKind serverKind() const override { return ServerKind::pipewire; }
};

// An equaliser made as PipeWire nodes of its own (pw-loopback: a sink and its playback stream of
// one link group, as filter chains are built): the default during Live, its stream is left to
// carry the mix to the speaker, and the microphone's loopback beside it is captured.
TEST_F(PipeWireGraph, LoopbackNodeAsTheDefaultKeepsCarryingTheMixToTheSpeaker) {
  if (findProgram("pw-loopback").empty()) GTEST_SKIP() << "pw-loopback is not installed (Debian: pipewire-bin)";
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  Microphone microphone;
  ASSERT_EQ(microphone.start(*server_, *backend), 0) << describe(*server_);
  auto equaliser = Child::spawn({"pw-loopback", "-n", "user-eq", "--capture-props=media.class=Audio/Sink node.name=eq2",
                                 "--playback-props=target.object=speaker"},
                                server_->env(), "", nullptr, server_->folder() + "/client.log");
  ASSERT_NE(equaliser, nullptr);
  ASSERT_TRUE(eventually([&] { return server_->pactl({"set-default-sink", "eq2"}) == 0 && server_->defaultSink() == "eq2"; }))
      << describe(*server_);
  ASSERT_NO_FATAL_FAILURE(expectTheChainCarriesTheMixAndTheRestIsCaptured(*server_, *speaker_, *backend, "eq2"));
}

class WirePlumberState : public PulseFixture {
 protected:
  ServerKind serverKind() const override { return ServerKind::pipewire; }
};

// Live through a player on the default sink and one that chose another output itself: while Live
// ran WirePlumber saved the capture sink as their target; afterwards both are back where they
// were, nothing names a capture sink, no target is stored, and the program started again plays on
// the default sink.
TEST_F(WirePlumberState, LiveLeavesTheStoredRoutingAsItFoundIt) {
  ASSERT_TRUE(loadModule(*server_, {"module-null-sink", "sink_name=phones", "rate=48000", "format=float32le", "channels=2"}));
  auto onDefault = server_->paplay(tone440_);
  // Its own program name: WirePlumber stores routing per program.
  auto onPhones = Child::spawn(
      {"paplay", "--server=" + server_->serverString(), kWithoutSharedMemory, "--client-name=phones-player", "--device=phones", tone1000_},
      server_->env());
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 2; }, 10s));
  const auto before = server_->sinkInputSinks();
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  {
    Capture capture;
    TapChain chain;
    ASSERT_EQ(chain.build(true, captureProc, &capture), 0) << backend->failureCause();
    ASSERT_TRUE(eventually([&] { return inputsOn(*server_, "marlo_live_capture_").size() == 2; }));
    // WirePlumber stores what it saw after a second.
    ASSERT_TRUE(eventually([&] { return server_->wireplumberStreamState().find("marlo_live_capture_") != std::string::npos; },
                           5s))
        << server_->wireplumberStreamState();
  }
  EXPECT_TRUE(eventually([&] { return server_->sinkInputSinks() == before; }));
  EXPECT_TRUE(eventually(
      [&] {
        const std::string state = server_->wireplumberStreamState();
        return state.find("marlo_live_capture_") == std::string::npos && state.find(":target=") == std::string::npos;
      },
      5s))
      << server_->wireplumberStreamState();
  onDefault.reset();
  onPhones.reset();
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().empty(); }));
  auto again = Child::spawn({"paplay", "--server=" + server_->serverString(), kWithoutSharedMemory, "--client-name=phones-player", tone1000_},
                            server_->env());
  EXPECT_TRUE(eventually([&] {
    auto inputs = server_->sinkInputSinks();
    return inputs.size() == 1 && inputs.front().second == "speaker";
  }));
}

}  // namespace
}  // namespace pulsetest
