// The live engine (with the fake session) on a private sound server, in one process: Live on
// again once the server was killed and started again, the failure code each way a start fails
// (no server, a second instance, a server refusing the capture sink, the model missing), and Live
// going on when its default output goes away.
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "Engine/LiveSystemEngine.h"
#include "FakeLiveSession.h"
#include "Models/LiveChunkPreferencesRepository.h"
#include "Support/LiveDiagnostics.h"
#include "Support/LiveTelemetry.h"
#include "crashreporter/noop_reporter.h"
#include "dispatch/background_runner.h"
#include "foundation/user_defaults.h"
#include "pulse_fixture.h"

namespace pulsetest {
namespace {

using marlo::LiveFailureCode;
using marlo::LivePhase;
using marlo::LiveSnapshot;
using ::testing::HasSubstr;

constexpr auto kPhaseWait = 30s;  // a start with calibration on a loaded machine

// The engine the application runs, over whatever backend is installed, with the fake session.
class Engine {
 public:
  Engine() {
    fakelive::FakeLiveCore::shared().reset();
    engine_ = marlo::makeLiveSystemEngine(
        marlo::LiveSystemEngineEnvironment{
            .time = dispatch::systemTime(),
            .telemetry = telemetry_,
            .diagnostics = diagnostics_,
            .sessionCalls = fakelive::fakeLiveSessionCalls(),
            .runner = std::make_shared<dispatch::BackgroundRunner>(),
        },
        preferences_, marlo::LivePitchShiftProviders::active());
    stream_ = engine_->snapshots();
  }
  ~Engine() {
    std::atomic<bool> done{false};
    engine_->shutdown([&done] { done = true; });
    eventually([&] { return done.load(); }, 10000ms);
    engine_.reset();
  }

  void turn(bool on, float vocals = 1) {
    marlo::DesiredLiveState s = marlo::DesiredLiveState::disabled();
    s.enabled = on;
    s.modelID = "karaoke";
    s.gains[marlo::LiveStem::vocals] = vocals;
    engine_->apply(s, failures_, nullptr);
  }
  // Snapshots until a failure's off; that one.
  std::optional<LiveSnapshot> failure() {
    for (;;) {
      auto s = until(LivePhase::off);
      if (!s || s->failureCode) return s;
    }
  }
  // Snapshots until one of `phase` (or a failure's off); that one.
  std::optional<LiveSnapshot> until(LivePhase phase, std::chrono::milliseconds timeout = kPhaseWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = stream_->waitNext(100ms);
      if (!s) continue;
      if (s->failureCode) ++failures_;
      if (s->phase == phase || s->failureCode) return s;
    }
    return std::nullopt;
  }
  // Takes the snapshots published so far; how many failures were seen in all.
  std::uint64_t failuresSeen() {
    for (const auto& s : stream_->drain())
      if (s.failureCode) ++failures_;
    return failures_;
  }

 private:
  crashreporter::NoopReporter reporter_;
  marlo::LiveTelemetry telemetry_{reporter_};
  const marlo::LiveDiagnostics diagnostics_{false};
  std::shared_ptr<foundation::UserDefaults> defaults_ = foundation::UserDefaults::inMemory();
  std::shared_ptr<marlo::LiveChunkPreferencesRepository> preferences_ =
      std::make_shared<marlo::LiveChunkPreferencesRepository>(*defaults_);
  std::unique_ptr<marlo::LiveStemEngine> engine_;
  std::shared_ptr<marlo::LiveSnapshotStream> stream_;
  std::uint64_t failures_ = 0;
};

std::string describe(const std::optional<LiveSnapshot>& s) {
  if (!s) return "no snapshot";
  std::ostringstream out;
  out << "phase " << marlo::rawValue(s->phase);
  if (s->failureCode) out << ", failure " << marlo::rawValue(*s->failureCode);
  if (s->errorMessage) out << ": " << *s->errorMessage;
  return out.str();
}

std::string sinkOf(const PrivateServer& server, unsigned input) {
  for (const auto& [index, sink] : server.sinkInputSinks())
    if (index == input) return sink;
  return "";
}

// The player's stream, once it is the only one.
unsigned onlyStream(const PrivateServer& server) {
  unsigned found = ~0u;
  eventually([&] {
    const auto inputs = server.sinkInputSinks();
    if (inputs.size() != 1) return false;
    found = inputs[0].first;
    return true;
  });
  return found;
}

class PulseLive : public PulseFixture {
 protected:
  void SetUp() override {
    PulseFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    longTone_ = server_->folder() + "/tone-long.wav";
    writeTone(longTone_, 440, 60, 0.3);
  }
  // Live is live, the player's stream is muted onto the capture sink, and the speaker hears the
  // tone all the same: the separated mix.
  void expectLivePlayingTheMix(Engine& engine, unsigned player) {
    const auto live = engine.until(LivePhase::live);
    ASSERT_TRUE(live && live->phase == LivePhase::live) << describe(live);
    EXPECT_THAT(sinkOf(*server_, player), ::testing::StartsWith("marlo_live_capture_"));
    EXPECT_TRUE(eventually([&] { return speaker_->hears(440); }, 10000ms)) << "the speaker does not hear the mix";
  }
  std::string longTone_;
};

TEST_F(PulseLive, LiveOnAgainAfterTheServerWasKilledAndStartedAgainPlaysTheMix) {
  ASSERT_NE(connect(), nullptr);
  auto player = server_->paplay(longTone_);
  unsigned stream = onlyStream(*server_);
  ASSERT_NE(stream, ~0u);
  Engine engine;
  engine.turn(true);
  ASSERT_NO_FATAL_FAILURE(expectLivePlayingTheMix(engine, stream));

  server_->stop();
  const auto failed = engine.failure();
  ASSERT_TRUE(failed && failed->failureCode) << describe(failed);
  std::string error;
  ASSERT_TRUE(server_->restart(&error)) << error;
  speaker_ = std::make_unique<SpeakerRecorder>(*server_);
  player = server_->paplay(longTone_);
  stream = onlyStream(*server_);
  ASSERT_NE(stream, ~0u);

  engine.turn(true);
  ASSERT_NO_FATAL_FAILURE(expectLivePlayingTheMix(engine, stream));
  engine.turn(false);
  const auto off = engine.until(LivePhase::off);
  ASSERT_TRUE(off && off->phase == LivePhase::off) << describe(off);
  EXPECT_FALSE(off->failureCode) << describe(off);
  EXPECT_TRUE(eventually([&] { return sinkOf(*server_, stream) == "speaker"; }));
}

TEST_F(PulseLive, EachWayAStartFailsHasItsCodeAndTheSoundServersCauseInWords) {
  struct Case {
    const char* name;
    // Sets the machine up; may replace the server. Returns what else must live through the start.
    std::function<std::shared_ptr<void>()> setUp;
    LiveFailureCode code;
    std::function<std::string()> cause;  // in the failure's message
  };
  std::shared_ptr<Child> other;
  const Case cases[] = {
      {"no sound server",
       [this] {
         server_->stop();
         return std::shared_ptr<void>();
       },
       LiveFailureCode::audioRoute, [] { return std::string("cannot connect to the sound server"); }},
      {"a second instance",
       [this, &other] {
         other = startHelper(SV_PULSE_TAP_HELPER, *server_).process;  // it holds the capture once started
         return std::static_pointer_cast<void>(other);
       },
       LiveFailureCode::audioRoute,
       [&other] {
         return "another Live instance, process " + std::to_string(other ? other->pid() : 0) +
                ", holds the system audio capture";
       }},
      {"the server refuses the capture sink",
       [this] {
         std::string error;
         speaker_.reset();
         server_ = PrivateServer::start(&error, false);
         if (server_) speaker_ = std::make_unique<SpeakerRecorder>(*server_);
         return std::shared_ptr<void>();
       },
       LiveFailureCode::audioRoute, [] { return std::string("refused to load the capture sink"); }},
      {"the model missing",
       [] {
         fakelive::FakeLiveCore::shared().scriptCreations({{.failure = std::string("Sonarvelle model is missing: x")}});
         return std::shared_ptr<void>();
       },
       LiveFailureCode::model, [] { return std::string("Sonarvelle model is missing: x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_FALSE(IsSkipped() || HasFatalFailure());
    std::optional<Engine> engine;
    engine.emplace();  // resets the fake session: before the case scripts it
    const auto keep = c.setUp();
    ASSERT_NE(server_, nullptr);
    pulseaudio_backend::Config config;
    config.server = server_->serverString();
    config.startWithoutServer = true;
    std::string error;
    backend_ = pulseaudio_backend::Backend::create(config, &error);
    ASSERT_NE(backend_, nullptr) << error;
    ca::installBackend(backend_);
    auto player = server_->paplay(longTone_);

    engine->turn(true);
    const auto failed = engine->failure();
    ASSERT_TRUE(failed && failed->failureCode) << describe(failed);
    EXPECT_EQ(*failed->failureCode, c.code) << describe(failed);
    EXPECT_THAT(failed->errorMessage.value_or(""), HasSubstr(c.cause()));
    engine.reset();
    other.reset();
  }
}

class PulseLiveOnBothServers : public PulseLive, public ::testing::WithParamInterface<ServerKind> {
 protected:
  ServerKind serverKind() const override { return GetParam(); }
};

// A headset switched off during Live: the mix follows the default to the next output (on
// PipeWire named a moment after the headset went) and Live goes on, the program still captured.
TEST_P(PulseLiveOnBothServers, DefaultOutputGoneDuringLiveMovesTheMixToTheNextDefault) {
  ASSERT_NE(connect(), nullptr);
  std::string module;
  ASSERT_EQ(server_->pactl({"load-module", "module-null-sink", "sink_name=headset", "rate=48000", "format=float32le", "channels=2"},
                           &module),
            0);
  module = module.substr(0, module.find('\n'));
  ASSERT_EQ(server_->pactl({"set-default-sink", "headset"}), 0);
  ASSERT_TRUE(eventually([&] { return server_->defaultSink() == "headset"; }));
  auto player = server_->paplay(longTone_);
  const unsigned stream = onlyStream(*server_);
  ASSERT_NE(stream, ~0u);
  Engine engine;
  engine.turn(true);
  const auto live = engine.until(LivePhase::live);
  ASSERT_TRUE(live && live->phase == LivePhase::live) << describe(live);
  ASSERT_THAT(sinkOf(*server_, stream), ::testing::StartsWith("marlo_live_capture_"));

  ASSERT_EQ(server_->pactl({"unload-module", module}), 0);
  EXPECT_TRUE(eventually([&] { return speaker_->hears(440); }, 20000ms)) << "the mix did not follow the default to the speaker";
  EXPECT_EQ(engine.failuresSeen(), 0u);
  EXPECT_THAT(sinkOf(*server_, stream), ::testing::StartsWith("marlo_live_capture_"));

  engine.turn(false);
  const auto off = engine.until(LivePhase::off);
  ASSERT_TRUE(off && off->phase == LivePhase::off) << describe(off);
  EXPECT_FALSE(off->failureCode) << describe(off);
  EXPECT_TRUE(eventually([&] { return sinkOf(*server_, stream) == "speaker"; }));
}

// The 440 Hz tone's level in each 100 ms of a recording.
std::vector<double> toneLevels(const std::vector<float>& frames) {
  std::vector<double> levels;
  for (std::size_t at = 0; at + 2 * 4800 <= frames.size(); at += 2 * 4800) levels.push_back(toneLevel(frames.data() + at, 4800, 440));
  return levels;
}

// Default outputs that carry the mix on to the devices: a combine sink of the speaker and a second
// device (as users make one to play on speakers and headphones at once), and a remap sink. Each
// device hears the mix (vocals at 0: the program at half its level) during Live. Live takes the
// program off the default output before its own output joins it: a combine sink left idle runs
// at a latency of its own (200 ms on PulseAudio, kept queued in its streams to the devices), too
// late for every buffer of the mix, unless the sink never idles. The devices are read at their
// monitors' own pace
// (the recordings grow in blocks of about two seconds and are looked at once Live is off): a
// reader asking a device of a combine sink for 20 ms makes PulseAudio hold the combine's output
// hundreds of milliseconds behind, with or without Live. PulseAudio loads the modules desktops
// load beside the devices (PipeWire has WirePlumber for that anyway).
class PulseLiveOnADesktop : public PulseLiveOnBothServers {
 protected:
  bool desktopModules() const override { return true; }
};

TEST_P(PulseLiveOnADesktop, EveryDeviceBehindTheDefaultOutputHearsTheMixThroughoutLive) {
  ASSERT_NE(connect(), nullptr);
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> modules;
    const char* defaultSink;
    std::vector<std::string> devices;
  };
  const std::vector<std::string> other = {"module-null-sink", "sink_name=other", "rate=48000", "format=float32le", "channels=2"};
  const Case cases[] = {
      {"a combine sink of two devices",
       {other, {"module-combine-sink", "sink_name=combined", "slaves=speaker,other"}},
       "combined",
       {"speaker", "other"}},
      {"a remap sink", {{"module-remap-sink", "sink_name=eq", "master=speaker"}}, "eq", {"speaker"}},
  };
  speaker_.reset();  // read at 20 ms
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> loaded;
    for (const auto& module : c.modules) {
      std::vector<std::string> args = {"load-module"};
      args.insert(args.end(), module.begin(), module.end());
      std::string index;
      ASSERT_EQ(server_->pactl(args, &index), 0) << module.front();
      loaded.push_back(index.substr(0, index.find('\n')));
    }
    ASSERT_EQ(server_->pactl({"set-default-sink", c.defaultSink}), 0);
    ASSERT_TRUE(eventually([&] { return server_->defaultSink() == c.defaultSink; }));
    std::vector<std::unique_ptr<SpeakerRecorder>> devices;
    for (const auto& device : c.devices) devices.push_back(std::make_unique<SpeakerRecorder>(*server_, device + ".monitor", 0));
    auto player = server_->paplay(longTone_);
    for (std::size_t k = 0; k < devices.size(); ++k)
      ASSERT_TRUE(eventually([&] { return devices[k]->hears(440, 0.25); }, 30000ms)) << c.devices[k] << " does not hear the program";
    {
      Engine engine;
      engine.turn(true, 0);
      const auto live = engine.until(LivePhase::live);
      ASSERT_TRUE(live && live->phase == LivePhase::live) << describe(live);
      std::this_thread::sleep_for(3s);
      EXPECT_EQ(engine.failuresSeen(), 0u);
      engine.turn(false);
      const auto off = engine.until(LivePhase::off);
      ASSERT_TRUE(off && off->phase == LivePhase::off) << describe(off);
    }
    for (std::size_t k = 0; k < devices.size(); ++k) {
      // The program at its own level again: the recording holds the whole of Live. In it, at least
      // a third of Live's 3 s at the mix's level (a busy machine's recoveries may take some of
      // it; the fault this is for left none).
      ASSERT_TRUE(eventually([&] { return devices[k]->hears(440, 0.25); }, 10000ms)) << c.devices[k];
      const auto levels = toneLevels(devices[k]->frames());
      const auto mixed = std::count_if(levels.begin(), levels.end(), [](double l) { return l > 0.1 && l < 0.2; });
      std::ostringstream heard;
      for (const double l : levels) heard << ' ' << std::lround(l * 100);
      EXPECT_GE(mixed, 10) << c.devices[k] << " heard the mix for " << mixed * 100
                           << " ms of Live's 3 s; the tone's level (%) in each 100 ms:" << heard.str();
    }
    player.reset();
    devices.clear();
    ASSERT_EQ(server_->pactl({"set-default-sink", "speaker"}), 0);
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) ASSERT_EQ(server_->pactl({"unload-module", *it}), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseLiveOnBothServers, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         serverKindParamName);
INSTANTIATE_TEST_SUITE_P(Servers, PulseLiveOnADesktop, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         serverKindParamName);

}  // namespace
}  // namespace pulsetest
