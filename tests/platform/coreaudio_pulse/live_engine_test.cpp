// The live engine (with the fake session) on a private sound server, in one process: Live on
// again once the server was killed and started again, the failure code each way a start fails
// (no server, a second instance, a server refusing the capture sink, the model missing), and Live
// going on when its default output goes away.
#include <gmock/gmock.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <sstream>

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

  void turn(bool on) {
    marlo::DesiredLiveState s = marlo::DesiredLiveState::disabled();
    s.enabled = on;
    s.modelID = "karaoke";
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

INSTANTIATE_TEST_SUITE_P(Servers, PulseLiveOnBothServers, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         serverKindParamName);

}  // namespace
}  // namespace pulsetest
