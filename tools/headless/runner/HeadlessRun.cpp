#include "HeadlessRun.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "Engine/LiveSystemEngine.h"
#include "FakeLiveSession.h"
#include "Models/LiveChunkPreferencesRepository.h"
#include "SnapshotRecorder.h"
#include "audiodsp/stream_resampler.h"
#include "avfaudio/routing_arbiter.h"
#include "Support/LiveDiagnostics.h"
#include "Support/LiveTelemetry.h"
#include "coreaudio/backend.h"
#include "crashreporter/noop_reporter.h"
#include "dispatch/background_runner.h"
#include "dispatch/virtual_time_driver.h"
#include "foundation/user_defaults.h"
#include "live_clock.h"
#include "simaudio/server.h"

namespace headless {
namespace {

using namespace std::chrono_literals;

constexpr auto kStep = 10ms;              // how far virtual time moves between checks
constexpr auto kOffDeadline = 15s;        // for the off snapshot after turning Live off
constexpr auto kShutdownDeadline = 15s;

// Moves time on: virtual time in steps, pumping the deferred runner between them, or real time.
class Pacer {
 public:
  Pacer(dispatch::VirtualTimeDriver* driver, dispatch::DeferredRunner* deferred) : driver_(driver), deferred_(deferred) {}

  void pump() {
    if (!driver_) return;
    for (;;) {
      driver_->advance(0ms);
      if (!deferred_ || deferred_->runAll() == 0) break;
    }
  }
  void pass(dispatch::Duration d) {
    if (!driver_) {
      std::this_thread::sleep_for(d);
      return;
    }
    pump();
    for (auto left = d; left > dispatch::Duration::zero(); left -= kStep) {
      driver_->advance(std::min<dispatch::Duration>(left, kStep));
      pump();
    }
  }
  // Passes time until `done` holds or `limit` passed; whether it held.
  bool passUntil(const std::function<bool()>& done, dispatch::Duration limit) {
    for (auto left = limit; left > dispatch::Duration::zero(); left -= kStep) {
      if (done()) return true;
      pass(kStep);
    }
    return done();
  }

 private:
  dispatch::VirtualTimeDriver* driver_;
  dispatch::DeferredRunner* deferred_;
};

dispatch::Duration seconds(double s) { return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9)); }

marlo::DesiredLiveState desiredState(const RunOptions& o, bool enabled) {
  marlo::DesiredLiveState s = marlo::DesiredLiveState::disabled();
  s.enabled = enabled;
  s.modelID = o.model;
  s.masterGain = o.master;
  for (const auto& [stem, gain] : o.gains) s.gains[stem] = gain;
  return s;
}

constexpr double kSessionRate = 44100;  // the rate sessions separate at; the capture converts to it

// The longest the capture's rate converter holds audio back, in ms: the simulator's converter at
// the quality the capture asks for, fed one aggregate buffer at a time for a second, measured
// after each buffer once it settled as the input's duration minus the output's.
double conversionLagMs(double deviceRate, std::uint32_t chunkFrames) {
  const auto resampler = audiodsp::StreamResampler::create(deviceRate, kSessionRate, 2);
  if (!resampler || resampler->isPassthrough()) return 0;
  std::vector<float> in(2 * std::size_t{chunkFrames}, 0.0f);
  std::vector<float> out(2 * (std::size_t{chunkFrames} * 2 + 64));
  double inFrames = 0, outFrames = 0, lag = 0;
  while (inFrames < deviceRate) {
    std::size_t consumed = 0;
    outFrames += static_cast<double>(resampler->process(in.data(), chunkFrames, &consumed, out.data(), out.size() / 2));
    inFrames += static_cast<double>(consumed);
    if (consumed == 0) break;
    if (inFrames >= deviceRate / 2) lag = std::max(lag, inFrames / deviceRate - outFrames / kSessionRate);
  }
  return lag * 1000;
}

RunHeader headerFor(const RunOptions& o, std::uint64_t sinkStartHostNs) {
  RunHeader h;
  h.model = o.model;
  for (const auto& [stem, gain] : o.gains) h.gains[std::string(marlo::rawValue(stem))] = gain;
  h.master = o.master;
  h.session = sessionName(o.session);
  h.clock = clockName(o.clock);
  h.rate = o.rate;
  h.bufferFrames = o.bufferFrames;
  h.latencyFrames = o.latencyFrames;
  h.safetyFrames = o.safetyFrames;
  h.aggregateBufferFrames = o.aggregateBufferFrames;
  h.sinkStartHostNs = sinkStartHostNs;
  // What a capture lags behind the output: an aggregate hands frames over once output, a
  // buffer of its own after the output buffer that held them.
  h.captureLagMs = (o.aggregateBufferFrames + o.bufferFrames) * 1000.0 / o.rate;
  h.conversionLagMs = conversionLagMs(o.rate, o.aggregateBufferFrames);
  return h;
}

std::string failureText(const marlo::LiveSnapshot& s) {
  std::string text = "failure " + std::string(marlo::rawValue(*s.failureCode));
  if (s.errorMessage) text += ": " + *s.errorMessage;
  return text;
}

}  // namespace

RunOutcome runHeadless(const RunOptions& o, const std::string& sourcePath) {
  const bool isVirtual = o.clock == ClockKind::virtualTime;
  std::optional<dispatch::VirtualTimeDriver> driver;
  if (isVirtual) driver.emplace();
  dispatch::TimeSource& time = driver ? static_cast<dispatch::TimeSource&>(*driver) : dispatch::systemTime();
  // The real-time core and the fake session read time through the clock seam.
  live::TimeSourceClock sessionClock(time);
  live::ScopedClock scopedClock(sessionClock);

  simaudio::Server::Config config;
  config.clock = isVirtual ? simaudio::ClockMode::manual : simaudio::ClockMode::realtime;
  config.driver = driver ? &*driver : nullptr;
  auto server = simaudio::Server::create(config);
  ca::BackendScope installed(server);

  simaudio::OutputDeviceSpec speakers;
  speakers.uid = "headless-speakers";
  speakers.name = "Headless Speakers";
  speakers.sampleRate = o.rate;
  speakers.bufferFrames = o.bufferFrames;
  speakers.latencyFrames = o.latencyFrames;
  speakers.safetyOffsetFrames = o.safetyFrames;
  const auto device = server->addOutputDevice(speakers);
  if (!server->recordToFile(device, o.speakerPath)) return {1, "cannot write " + o.speakerPath};
  server->setAggregateIOConfig({o.aggregateBufferFrames, simaudio::InputLayout::interleavedStereo, true,
                                simaudio::InputShape::normal});
  simaudio::SourceSpec source;
  source.path = sourcePath;
  source.loop = true;
  source.name = "system";
  std::string error;
  if (server->addSource(source, &error) == 0) return {1, "cannot play " + sourcePath + ": " + error};

  // On virtual time every hop must land at a virtual time of its own: the arbiter's completion
  // too, which otherwise arrives from a real thread wherever the driver got to.
  struct ArbiterOnDriver {
    explicit ArbiterOnDriver(dispatch::VirtualTimeDriver* d) : active(d != nullptr) {
      if (active) av::AVAudioRoutingArbiter::shared().useTimeSource(*d);
    }
    ~ArbiterOnDriver() {
      if (active) av::AVAudioRoutingArbiter::shared().resetTimeSource();
    }
    bool active;
  } arbiterOnDriver(driver ? &*driver : nullptr);

  std::shared_ptr<dispatch::DeferredRunner> deferred;
  std::shared_ptr<dispatch::Runner> runner;
  if (isVirtual) {
    deferred = std::make_shared<dispatch::DeferredRunner>();
    runner = deferred;
  } else {
    runner = std::make_shared<dispatch::BackgroundRunner>();
  }
  Pacer pacer(driver ? &*driver : nullptr, deferred.get());

  // Before Live: the system's audio alone, and the recording's frame 0 placed in host time.
  pacer.pass(seconds(o.beforeSeconds));
  if (!pacer.passUntil([&] { return server->sinkStartHostNs(device) != 0; }, 1s))
    return {2, "the speaker recorded nothing"};
  auto recorder = SnapshotRecorder::open(o.snapshotsPath, headerFor(o, server->sinkStartHostNs(device)), &error);
  if (!recorder) return {1, error};

  auto defaults = foundation::UserDefaults::inMemory();
  auto preferences = std::make_shared<marlo::LiveChunkPreferencesRepository>(*defaults);
  preferences->setSelection(o.chunk);
  crashreporter::NoopReporter reporter;
  marlo::LiveTelemetry telemetry(reporter);
  const marlo::LiveDiagnostics diagnostics(o.diagnostics);
  if (o.session == SessionKind::fake) fakelive::FakeLiveCore::shared().reset();

  auto engine = marlo::makeLiveSystemEngine(
      marlo::LiveSystemEngineEnvironment{
          .time = time,
          .telemetry = telemetry,
          .diagnostics = diagnostics,
          .sessionCalls = o.session == SessionKind::fake ? fakelive::fakeLiveSessionCalls() : marlo::coreLiveSessionCalls(),
          .runner = runner,
      },
      preferences, marlo::LivePitchShiftProviders::active());
  recorder->start(engine->snapshots(), time.clock());
  const auto summary = [&] {
    if (!isVirtual) return recorder->summary();
    recorder->awaitCaughtUp();
    return recorder->summary();
  };

  // Live on, for `seconds`.
  engine->apply(desiredState(o, true), 0, nullptr);
  pacer.pass(seconds(o.seconds));

  // Live off: until the off snapshot that ends the run.
  const std::size_t countAtOff = summary().count;
  engine->apply(desiredState(o, false), 0, nullptr);
  const bool off = pacer.passUntil(
      [&] {
        const auto s = summary();
        return s.count > countAtOff && s.last && s.last->phase == marlo::LivePhase::off;
      },
      kOffDeadline);

  // After Live: the system's audio alone again.
  pacer.pass(seconds(o.afterSeconds));

  std::atomic<bool> shutDown{false};
  engine->shutdown([&shutDown] { shutDown = true; });
  pacer.passUntil([&] { return shutDown.load(); }, kShutdownDeadline);
  if (driver) driver->release();
  engine.reset();
  if (deferred) deferred->runAll();
  recorder->finish();
  server->closeSinks();

  const auto s = recorder->summary();
  if (s.writeFailed) return {2, "cannot write every snapshot to " + o.snapshotsPath};
  if (s.firstFailure) return {2, failureText(*s.firstFailure)};
  if (!s.reachedLive) return {2, "never reached live"};
  if (!off) return {2, "Live did not turn off"};
  if (!shutDown) return {2, "the engine did not shut down"};
  return {0, ""};
}

}  // namespace headless
