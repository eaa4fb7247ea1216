#include "HeadlessRun.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "Engine/LiveSystemEngine.h"
#include "FakeLiveSession.h"
#include "Models/LiveChunkPreferencesRepository.h"
#include "OutputPaths.h"
#include "SnapshotRecorder.h"
#include "SpeakerMonitor.h"
#include "audiodsp/stream_resampler.h"
#include "avfaudio/routing_arbiter.h"
#include "Support/LiveDiagnostics.h"
#include "Support/LiveTelemetry.h"
#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "crashreporter/noop_reporter.h"
#include "dispatch/background_runner.h"
#include "dispatch/virtual_time_driver.h"
#include "foundation/user_defaults.h"
#include "live_clock.h"
#include "pulseaudio_backend/backend.h"
#include "simaudio/server.h"

namespace headless {
namespace {

using namespace std::chrono_literals;

constexpr auto kStep = 10ms;              // how far virtual time moves between checks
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
    if (!driver_) {
      // Against the clock, so that the checks' own time does not lengthen the wait.
      const auto end = std::chrono::steady_clock::now() + limit;
      for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        if (done()) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, end - now));
      }
      return done();
    }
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

std::string withSeconds(const char* pattern, double value) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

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

// The default output device's rate and IO period, as the sound server reports them.
struct DefaultDevice {
  double rate = 0;
  std::uint32_t periodFrames = 0;
};
std::optional<DefaultDevice> defaultDevice() {
  using namespace ca;
  const auto address = [](AudioObjectPropertySelector selector) {
    return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  };
  AudioObjectID device = 0;
  std::uint32_t size = sizeof(device);
  auto a = address(kAudioHardwarePropertyDefaultOutputDevice);
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &device) || device == 0) return std::nullopt;
  DefaultDevice d;
  size = sizeof(d.rate);
  a = address(kAudioDevicePropertyNominalSampleRate);
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &d.rate) || !(d.rate >= 8000 && d.rate <= 384000))
    return std::nullopt;
  size = sizeof(d.periodFrames);
  a = address(kAudioDevicePropertyBufferFrameSize);
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &d.periodFrames) || d.periodFrames == 0) return std::nullopt;
  return d;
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

// On the sound server the speaker recording is the default sink's monitor, whose frame 0 is
// placed at the host time the sink rendered it: what our playback stream's output time calls
// heard already includes the sink's latency, so no latency is added again. One IO period is the
// buffer; the server keeps what it renders ahead to itself. The programs play into Live's capture
// sink, which takes their frames in cycles of its own: up to one IO period later than the default
// output took them before Live.
RunHeader pulseHeaderFor(const RunOptions& o, const DefaultDevice& device, std::uint64_t sinkStartHostNs,
                         std::uint64_t placementUncertaintyNs) {
  RunOptions described = o;
  described.rate = device.rate;
  described.bufferFrames = device.periodFrames;
  described.aggregateBufferFrames = device.periodFrames;
  described.latencyFrames = 0;
  described.safetyFrames = 0;
  RunHeader h = headerFor(described, sinkStartHostNs);
  h.backend = backendName(o.backend);
  h.placementUncertaintyMs = static_cast<double>(placementUncertaintyNs) / 1e6;
  h.captureSinkCycleMs = device.periodFrames * 1000.0 / device.rate;
  return h;
}

// The failure's code and message, and what the sound server backend knows of its cause when the
// failure is one of the audio system's (the engine's message carries only the status).
std::string failureText(const marlo::LiveSnapshot& s, const pulseaudio_backend::Backend* pulse) {
  std::string text = "failure " + std::string(marlo::rawValue(*s.failureCode));
  if (s.errorMessage) text += ": " + *s.errorMessage;
  if (pulse) {
    const bool audioSystem = *s.failureCode == marlo::LiveFailureCode::permission ||
                             *s.failureCode == marlo::LiveFailureCode::audioRoute ||
                             *s.failureCode == marlo::LiveFailureCode::audioRestoration;
    const std::string cause = pulse->failureCause();
    // The engine's message may carry the cause already.
    if (!cause.empty() && (audioSystem || !pulse->connected()) && text.find(cause) == std::string::npos)
      text += " (" + cause + ")";
  }
  return text;
}

// Whether the options leave any stem of the model audible.
bool mixAudible(const RunOptions& o) {
  if (!(o.master > 0)) return false;
  const auto stems = marlo::stems(o.model == "karaoke" ? marlo::LiveSeparationType::karaoke : marlo::LiveSeparationType::fourStems);
  return std::any_of(stems.begin(), stems.end(), [&](marlo::LiveStem stem) {
    const auto given = o.gains.find(stem);
    return given == o.gains.end() || given->second > 0;
  });
}

// "Live was live for 7.4 s of the 8 s asked (92 %), with 0 recoveries[; its output ran dry 0
// times (underflows the sound server reported)]".
std::string liveSummary(const SnapshotRecorder::Summary& s, double secondsAsked, std::optional<std::uint64_t> underflows) {
  const double live = static_cast<double>(s.liveNs) / 1e9;
  char text[256];
  std::snprintf(text, sizeof text, "Live was live for %.1f s of the %g s asked (%.0f %%), with %zu recover%s", live,
                secondsAsked, 100 * live / secondsAsked, s.recoveries, s.recoveries == 1 ? "y" : "ies");
  std::string summary = text;
  if (underflows)
    summary += "; its output ran dry " + std::to_string(*underflows) + (*underflows == 1 ? " time" : " times") +
               " (underflows the sound server reported)";
  return summary;
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT (Ctrl+C)";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

}  // namespace

RunOutcome runHeadless(const RunOptions& o, const std::string& sourcePath, const StopRequest* stop,
                       const BackendWrapper& wrapBackend) {
  // Before anything is muted: a run whose files cannot be kept is not run.
  if (auto why = unwritableOutput(o)) return {1, *why};
  const auto stopped = [stop] { return stop && stop->requested(); };
  const bool isVirtual = o.clock == ClockKind::virtualTime;
  std::optional<dispatch::VirtualTimeDriver> driver;
  if (isVirtual) driver.emplace();
  dispatch::TimeSource& time = driver ? static_cast<dispatch::TimeSource&>(*driver) : dispatch::systemTime();
  // The real-time core and the fake session read time through the clock seam.
  live::TimeSourceClock sessionClock(time);
  live::ScopedClock scopedClock(sessionClock);

  // The system's audio and the speaker: a device of the simulated server playing the source,
  // or the sound server's default sink playing whatever plays there.
  std::shared_ptr<ca::Backend> backend;
  std::shared_ptr<simaudio::Server> server;
  std::shared_ptr<pulseaudio_backend::Backend> pulse;
  ca::AudioObjectID device = 0;
  std::string error;
  if (o.backend == BackendKind::sim) {
    simaudio::Server::Config config;
    config.clock = isVirtual ? simaudio::ClockMode::manual : simaudio::ClockMode::realtime;
    config.driver = driver ? &*driver : nullptr;
    server = simaudio::Server::create(config);
    backend = wrapBackend ? wrapBackend(server, time) : server;
  } else {
    std::string why;
    pulse = pulseaudio_backend::Backend::create({}, &why);
    if (!pulse) return {2, "the sound server is unavailable: " + why};
    backend = pulse;
  }
  ca::BackendScope installed(backend);

  std::unique_ptr<SpeakerMonitor> monitor;
  std::optional<DefaultDevice> serverDevice;
  if (server) {
    simaudio::OutputDeviceSpec speakers;
    speakers.uid = "headless-speakers";
    speakers.name = "Headless Speakers";
    speakers.sampleRate = o.rate;
    speakers.bufferFrames = o.bufferFrames;
    speakers.latencyFrames = o.latencyFrames;
    speakers.safetyOffsetFrames = o.safetyFrames;
    device = server->addOutputDevice(speakers);
    if (!server->recordToFile(device, o.speakerPath)) return {1, "cannot write " + o.speakerPath};
    server->setAggregateIOConfig({o.aggregateBufferFrames, simaudio::InputLayout::interleavedStereo, true,
                                  simaudio::InputShape::normal});
    simaudio::SourceSpec source;
    source.path = sourcePath;
    source.loop = true;
    source.name = "system";
    if (server->addSource(source, &error) == 0) return {1, "cannot play " + sourcePath + ": " + error};
  } else {
    serverDevice = defaultDevice();
    if (!serverDevice) return {2, "the sound server has no usable default output"};
    // Not listened to unless a recording is asked for: a reader of a sink's monitor makes the
    // sink run at the latency it asks for, which is not how the desktop runs without one.
    if (!o.speakerPath.empty()) {
      monitor = SpeakerMonitor::start(o.speakerPath, &error);
      if (!monitor) return {2, "cannot record the speaker: " + error};
    }
  }
  const auto sinkStartHostNs = [&]() -> std::uint64_t {
    if (server) return server->sinkStartHostNs(device);
    return monitor ? monitor->startHostNs() : 1;
  };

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
  pacer.passUntil(stopped, seconds(o.beforeSeconds));
  // A sound server's sink that nobody read before may hand its first block over only after it.
  if (!pacer.passUntil([&] { return sinkStartHostNs() != 0; }, server ? 1s : 3s))
    return {2, "the speaker recorded nothing"};
  const auto header = server ? headerFor(o, sinkStartHostNs())
                             : pulseHeaderFor(o, *serverDevice, monitor ? sinkStartHostNs() : 0,
                                              monitor ? monitor->startUncertaintyNs() : 0);
  auto recorder = SnapshotRecorder::open(o.snapshotsPath, header, &error);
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

  // A failure ends the run at once (the engine has turned Live off itself): what was recorded
  // so far is still written.
  const auto failed = [&] { return summary().firstFailure.has_value(); };

  // Live on, for `seconds` or until a stop request. On the sound server, what the speaker heard
  // from the first live snapshot to the off (the mute holds all the while: only the mix plays).
  const bool liveAsked = !stopped();
  std::optional<std::uint64_t> heardAtLive, heardAtOff;
  if (liveAsked) {
    engine->apply(desiredState(o, true), 0, nullptr);
    pacer.passUntil(
        [&] {
          if (monitor && !heardAtLive && summary().reachedLive) heardAtLive = monitor->heardFrames();
          return failed() || stopped();
        },
        seconds(o.seconds));
    if (heardAtLive) heardAtOff = monitor->heardFrames();
  }
  const bool failedWhileOn = liveAsked && failed();
  bool off = failedWhileOn;  // the failure's own snapshot is the off
  std::optional<dispatch::Duration> offTook;  // from turning Live off to its off snapshot

  if (liveAsked && !failedWhileOn) {
    // Live off: until the off snapshot that ends the run, however late the audio system lets it
    // come (up to kOffLimit).
    const std::size_t countAtOff = summary().count;
    const auto offAsked = time.clock().monotonicNow();
    engine->apply(desiredState(o, false), 0, nullptr);
    off = pacer.passUntil(
        [&] {
          const auto s = summary();
          return s.count > countAtOff && s.last && s.last->phase == marlo::LivePhase::off;
        },
        kOffLimit);
    if (off) offTook = time.clock().monotonicNow() - offAsked;

    // After Live: the system's audio alone again (a stop request that comes now ends it).
    const bool stoppedBefore = stopped();
    pacer.passUntil([&] { return failed() || (!stoppedBefore && stopped()); }, seconds(o.afterSeconds));
  }

  std::atomic<bool> shutDown{false};
  engine->shutdown([&shutDown] { shutDown = true; });
  pacer.passUntil([&] { return shutDown.load(); }, kShutdownDeadline);
  if (driver) driver->release();
  engine.reset();
  if (deferred) deferred->runAll();
  // The engine's last status reaches the diagnostics file before the run reports.
  diagnostics.flush(std::chrono::seconds(1));
  recorder->finish();
  // The recording holds the whole run, up to the last snapshot: a sound server may hand the
  // monitor's frames over late, in blocks (PipeWire at long cycles: up to 2 s apart).
  if (monitor) {
    const std::uint64_t until = time.clock().hostNowNs();
    pacer.passUntil([&] { return monitor->recordedUntilHostNs() >= until; }, kRecordingCatchUp);
  }
  // Every stream of Live's is gone by now; the recording's own silent one is still there.
  std::optional<std::uint64_t> underflows;
  if (pulse) underflows = monitor ? pulse->playbackUnderflows(monitor->silentDevice(), monitor->silentProc())
                                  : pulse->playbackUnderflows();
  bool speakerWritten = true;
  if (server) server->closeSinks();
  else if (monitor) speakerWritten = monitor->finish(&error);

  const auto s = recorder->summary();
  const std::string said = liveAsked ? liveSummary(s, o.seconds, underflows) : std::string();
  if (s.writeFailed) return {2, "cannot write every snapshot to " + o.snapshotsPath, said};
  if (!speakerWritten) return {2, "cannot write the speaker recording: " + error, said};
  if (s.firstFailure) return {2, failureText(*s.firstFailure, pulse.get()), said};
  if (liveAsked && !off)
    return {2, withSeconds("Live did not turn off within %.0f s: the audio had not come back",
                           std::chrono::duration<double>(kOffLimit).count()), said};
  if (!shutDown) return {2, "the engine did not shut down", said};
  // Came back, only late: said, and no failure.
  const std::string late =
      offTook && *offTook > kOffPromptly
          ? withSeconds("Live turned off late: its off came %.1f s after Live was turned off (the audio system "
                        "answered late), and normal audio is back",
                        std::chrono::duration<double>(*offTook).count())
          : std::string();
  if (stopped()) {
    // A clean end, only earlier than asked: the status says which signal.
    const int signal = stop->signal();
    return {128 + signal,
            "stopped by " + signalName(signal) + (liveAsked ? "; Live turned off" : " before Live was turned on") +
                "; the speaker recording and the snapshots are written" + (late.empty() ? "" : "; " + late),
            said};
  }
  if (!s.reachedLive) return {2, "never reached live" + (late.empty() ? "" : "; " + late), said};
  if (heardAtOff && *heardAtOff == *heardAtLive && mixAudible(o))
    return {2, "the speaker heard nothing while Live was live: digital silence from the first live snapshot to the off" +
                   (late.empty() ? "" : "; " + late),
            said};
  if (static_cast<double>(s.liveNs) < kLeastLiveShare * o.seconds * 1e9)
    return {2, withSeconds("Live was live for less than half of the %g s asked", o.seconds) + (late.empty() ? "" : "; " + late),
            said};
  return {0, late, said};
}

}  // namespace headless
