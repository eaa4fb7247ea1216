// Building, stopping and mixing: the parts of the graph that run on the owner's executor, plus
// the mix change posted to audioQueue. Scheduling and activation are in
// MacStemPlaybackScheduling.cpp.
#include "Audio/MacStemPlaybackGraph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Engine/LiveSessionHandle.h"
#include "MacStemPlaybackShared.h"
#include "coreaudio/hardware.h"
#include "foundation/notification_center.h"

namespace marlo {

static_assert(kLiveStemCount == kLiveNativeStemCount, "stem gains and stem planes share one order");

namespace {

std::uint64_t hostNowNs() { return ca::AudioConvertHostTimeToNanos(ca::AudioGetCurrentHostTime()); }

[[noreturn]] void throwEngineError(const LiveEngineError& error) {
  if (const LiveError* e = error.liveError()) throw *e;
  throw *error.platformError();
}

// The level tap: the render heartbeat and the output peak of every tap buffer, two flat calls
// and one pass over the samples. Holds the session until the tap is removed.
av::AVAudioNodeTapBlock makeTapBlock(std::shared_ptr<LiveSessionHandle> session) {
  return [session = std::move(session)](const std::shared_ptr<av::AVAudioPCMBuffer>& buffer, const av::AVAudioTime& when) {
    const std::uint64_t ticks = when.isHostTimeValid() ? when.hostTime() : ca::AudioGetCurrentHostTime();
    session->calls().reportNativeOutputRenderTime(session->raw(), ca::AudioConvertHostTimeToNanos(ticks));
    if (!buffer) return;
    float* const* data = buffer->floatChannelData();
    if (!data) return;
    const std::uint32_t channels = buffer->format().channelCount();
    const std::uint32_t planes = buffer->format().isInterleaved() ? 1 : channels;
    const std::size_t perPlane = std::size_t{buffer->frameLength()} * buffer->stride();
    float peak = 0.0f;
    for (std::uint32_t c = 0; c < planes; ++c)
      for (std::size_t i = 0; i < perPlane; ++i) peak = std::max(peak, std::fabs(data[c][i]));
    session->calls().reportNativeOutputPeak(session->raw(), peak);
  };
}

}  // namespace

void MacStemPlaybackGraph::Shared::report(const MacSystemAudioRouteChange& change) const {
  std::shared_ptr<const ChangeHandler> handler;
  {
    std::lock_guard hold(lock);
    handler = onChange;
  }
  if (handler && *handler) (*handler)(change);
}

MacStemPlaybackGraph::MacStemPlaybackGraph(LivePitchShiftProviderFactoryRef pitchShiftProviderFactory,
                                           dispatch::TimeSource& time)
    : pitchShiftProviderFactory_(std::move(pitchShiftProviderFactory)),
      time_(time),
      shared_(std::make_shared<Shared>()),
      audioQueue_(kQueueLabel, dispatch::Priority::userInteractive, time) {
  std::lock_guard hold(shared_->lock);
  shared_->queue = &audioQueue_;
}

MacStemPlaybackGraph::~MacStemPlaybackGraph() {
  stop();
  // From here on handlers that still run find no queue to post to.
  std::lock_guard hold(shared_->lock);
  shared_->queue = nullptr;
}

void MacStemPlaybackGraph::report(MacSystemAudioRouteChange change) const { shared_->report(change); }

// --- configure ---

void MacStemPlaybackGraph::configure(std::shared_ptr<LiveSessionHandle> session, const OutputDeviceDescriptor& device,
                                     const MacNativeMix& mix, ChangeHandler onChange) {
  const std::weak_ptr<MacStemPlaybackGraph> weakGraph = weak_from_this();
  if (weakGraph.expired()) throw std::logic_error("MacStemPlaybackGraph must be owned by a std::shared_ptr");
  if (!session) throw std::invalid_argument("MacStemPlaybackGraph::configure needs a session");

  // 1.
  stop();

  // 2. Session, mix and handler; the stem mixer jumps to the mix.
  auto handler = onChange ? std::make_shared<const ChangeHandler>(std::move(onChange)) : nullptr;
  audioQueue_.sync([&] {
    session_ = session;
    mix_ = mix;
    stemMixer_.setGains(LiveStemMixer::normalized(mix.stemGains));
  });
  {
    std::lock_guard hold(shared_->lock);
    shared_->session = session;
    shared_->onChange = std::move(handler);
  }

  // 3. The playback format: float32 stereo, non-interleaved, at the session's output rate.
  const std::uint32_t outputRate = session->calls().outputSampleRate(session->raw());
  const std::optional<av::AVAudioFormat> format =
      outputRate == 0 ? std::nullopt : av::AVAudioFormat::make(av::AVAudioCommonFormat::pcmFormatFloat32, outputRate, 2, false);
  if (!format) throw LiveError::message(kInvalidStereoOutputFormat);

  // 4. The pitch stage.
  std::unique_ptr<LivePitchShiftProcessing> processor;
  if (mix.pitchShiftSemitones != 0) {
    if (pitchShiftProviderFactory_) processor = pitchShiftProviderFactory_->makeProcessor(format->sampleRate());
    if (!processor) throw LiveError::message(kPitchShiftingUnavailable);
    // The processor starts at the configured shift; one that cannot take it cannot play.
    if (std::optional<LiveEngineError> refused = processor->setSemitones(mix.pitchShiftSemitones)) throwEngineError(*refused);
  }
  std::optional<std::string> provider;
  double latencyMs = 0.0;
  if (processor) {
    provider = processor->providerName();
    latencyMs = static_cast<double>(processor->latencyFrames()) / format->sampleRate() * 1000.0;
  }
  audioQueue_.sync([&] { pitchProcessor_ = std::move(processor); });
  {
    std::lock_guard hold(shared_->lock);
    shared_->pitchShiftProvider = std::move(provider);
  }
  pitchShiftLatencyMs_.store(latencyMs, std::memory_order_relaxed);

  // 5. The engine, bound to the device.
  auto engine = std::make_unique<av::AVAudioEngine>(time_);
  av::AVAudioEngine* const enginePointer = engine.get();
  av::Error error;
  if (!engine->outputNode()->auAudioUnit().setDeviceID(device.id, &error)) throw PlatformError::from(error);

  // 6. Player -> mixer in the playback format.
  auto player = av::AVAudioPlayerNode::make();
  auto mixer = av::AVAudioMixerNode::make();
  engine->attach(player);
  engine->attach(mixer);
  engine->connect(player, mixer, *format);

  // 7. Mixer -> output in the device's format.
  const std::optional<av::AVAudioFormat> deviceFormat = engine->outputNode()->inputFormat(0);
  if (!deviceFormat || deviceFormat->channelCount() == 0) throw LiveError::message(kNoOutputChannels);
  engine->connect(mixer, engine->outputNode(), *deviceFormat);

  // 8. The level tap, about 10 ms per buffer.
  mixer->installTap(0, tapBufferFrames(device.sampleRate), *deviceFormat, makeTapBlock(session));

  // 9, 10. Hand the audio objects to the queue and silence the master there.
  audioQueue_.sync([&] {
    engine_ = std::move(engine);
    player_ = player;
    masterMixer_ = mixer;
    playbackFormat_ = format;
    silenceMaster(*mixer);
  });
  {
    std::lock_guard hold(shared_->lock);
    shared_->masterMixer = mixer;
  }

  // 11. The native output keeps enough frames for an activation.
  const std::shared_ptr<LiveNativeStemOutput>& output = session->nativeOutput();
  output->configureLeadFrames(requiredLeadFrames(*session));

  // 12, 13. Handlers, then the output, in one queue section: an event they post runs after the
  // output is stored.
  const std::weak_ptr<Shared> weakShared = shared_;
  LiveNativeStemOutput::EventHandler onEvent = [weakShared, weakGraph](const LiveNativeStemEvent& event) {
    if (const auto shared = weakShared.lock()) shared->post(weakGraph, event);
  };
  LiveNativeStemOutput::DiscontinuityHandler onDiscontinuity = [weakShared] {
    if (const auto shared = weakShared.lock())
      shared->report({MacSystemAudioRouteChangeKind::nativeOutputDiscontinuity, 0, kNativeOutputLostContinuity});
  };
  audioQueue_.sync([&] {
    output->setHandlers(std::move(onEvent), std::move(onDiscontinuity));
    nativeOutput_ = output;
  });
  {
    std::lock_guard hold(shared_->lock);
    shared_->nativeOutput = output;
  }

  // 14.
  enginePointer->prepare();
  if (!enginePointer->start(&error)) throw PlatformError::from(error);

  // 15. Configuration changes of this engine, once its start has settled.
  const std::uint64_t settlingEndNs = hostNowNs() + kSettlingNs;
  const std::uint32_t deviceID = device.id;
  const foundation::ObserverToken token = foundation::NotificationCenter::defaultCenter().addObserver(
      av::kAVAudioEngineConfigurationChange, enginePointer, nullptr,
      [weakShared, deviceID, settlingEndNs](const foundation::Notification&) {
        if (hostNowNs() < settlingEndNs) return;
        if (const auto shared = weakShared.lock())
          shared->report({MacSystemAudioRouteChangeKind::engineConfiguration, deviceID, std::nullopt});
      });
  configurationObserver_.store(token, std::memory_order_relaxed);
}

// --- stop ---

void MacStemPlaybackGraph::stop() {
  // 1. No more events or discontinuities from the output.
  std::shared_ptr<LiveNativeStemOutput> output;
  {
    std::lock_guard hold(shared_->lock);
    output = shared_->nativeOutput;
  }
  if (output) output->clearHandler();

  // 2. Waits for a notification being delivered.
  if (const std::uint64_t token = configurationObserver_.exchange(0, std::memory_order_relaxed))
    foundation::NotificationCenter::defaultCenter().removeObserver(token);

  // 3, 5. Playback stops on the queue, and the queue's fields move out into these locals there,
  // so nothing on the queue sees them half torn down. Inline when already on the queue. Declared
  // so that they go in reverse: audio objects first, the session last.
  std::shared_ptr<LiveSessionHandle> session;
  std::shared_ptr<LiveSessionHandle> publishedSession;
  std::shared_ptr<LiveNativeStemOutput> publishedOutput;
  std::shared_ptr<const ChangeHandler> handler;
  std::unique_ptr<LivePitchShiftProcessing> processor;
  std::unique_ptr<av::AVAudioEngine> engine;
  std::shared_ptr<av::AVAudioPlayerNode> player;
  std::shared_ptr<av::AVAudioMixerNode> mixer;
  std::shared_ptr<av::AVAudioMixerNode> publishedMixer;
  audioQueue_.sync([&] {
    stopPlaybackLocked();
    engine = std::move(engine_);
    player = std::move(player_);
    mixer = std::move(masterMixer_);
    playbackFormat_.reset();
    processor = std::move(pitchProcessor_);
    session = std::move(session_);
    output = std::move(nativeOutput_);
  });
  {
    std::lock_guard hold(shared_->lock);
    handler = std::move(shared_->onChange);
    publishedSession = std::move(shared_->session);
    publishedOutput = std::move(shared_->nativeOutput);
    publishedMixer = std::move(shared_->masterMixer);
    shared_->pitchShiftProvider.reset();
  }
  pitchShiftLatencyMs_.store(0.0, std::memory_order_relaxed);

  // 4. The tap (waits for a tap call in flight, which releases the session it holds), then the
  // engine (waits for the render cycle in flight).
  if (mixer) mixer->removeTap(0);
  if (engine) {
    engine->stop();
    engine->reset();
  }
}

// --- mix ---

void MacStemPlaybackGraph::setMix(const MacNativeMix& mix, double rampMilliseconds) {
  audioQueue_.async([weak = weak_from_this(), mix, rampMilliseconds] {
    if (const auto self = weak.lock()) self->applyMix(mix, rampMilliseconds);
  });
}

double MacStemPlaybackGraph::rampRate() const {
  return playbackFormat_ ? playbackFormat_->sampleRate() : kDefaultRampRate;
}

void MacStemPlaybackGraph::applyMix(const MacNativeMix& mix, double rampMilliseconds) {
  // Stem gains ramp in the buffers mixed from now on.
  stemMixer_.targetGains = LiveStemMixer::normalized(mix.stemGains);
  stemMixer_.rampFramesRemaining = std::max<std::int64_t>(stemRampFrames(rampRate(), rampMilliseconds), 0);
  if (stemMixer_.rampFramesRemaining == 0) stemMixer_.currentGains = stemMixer_.targetGains;

  // Turning the pitch stage on or off needs a new graph; the route rebuilds for that. A key the
  // processor refused is not stored: the stored mix stays what is actually playing.
  if ((mix_.pitchShiftSemitones != 0) == (mix.pitchShiftSemitones != 0)) {
    if (pitchProcessor_) {
      if (std::optional<LiveEngineError> refused = pitchProcessor_->setSemitones(mix.pitchShiftSemitones)) {
        report({MacSystemAudioRouteChangeKind::pitchProcessingFailure, 0, refused->description()});
        return;
      }
    }
    mix_.pitchShiftSemitones = mix.pitchShiftSemitones;
  }
  mix_.stemGains = mix.stemGains;
  mix_.masterGain = mix.masterGain;
  if (masterMixer_) applyMasterGain(*masterMixer_, rampMilliseconds);
}

void MacStemPlaybackGraph::applyMasterGain(av::AVAudioMixerNode& mixer, double rampMilliseconds) {
  const std::uint32_t frames = masterRampFrames(rampRate(), rampMilliseconds);
  const float gain = clampedMasterGain(mix_.masterGain);
  const auto volume = outputVolumeParameter(mixer.auAudioUnit());
  if (!volume) {
    mixer.setOutputVolume(gain);
  } else if (frames == 0) {
    volume->setValue(gain);
  } else {
    mixer.auAudioUnit().scheduleParameterBlock()(av::AUEventSampleTimeImmediate, frames, volume->address(), gain);
  }
}

void MacStemPlaybackGraph::silenceMaster(av::AVAudioMixerNode& mixer) {
  if (const auto volume = outputVolumeParameter(mixer.auAudioUnit())) {
    volume->setValue(0.0f);
  } else {
    mixer.setOutputVolume(0.0f);
  }
}

// --- rules ---

std::uint32_t MacStemPlaybackGraph::tapBufferFrames(std::uint32_t deviceSampleRate) {
  return std::max<std::uint32_t>(deviceSampleRate / 100, 1);
}

std::int64_t MacStemPlaybackGraph::stemRampFrames(double sampleRate, double rampMilliseconds) {
  const double frames = std::trunc(sampleRate * rampMilliseconds / 1000.0);
  if (!std::isfinite(frames)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (frames >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (frames <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(frames);
}

std::uint32_t MacStemPlaybackGraph::masterRampFrames(double sampleRate, double rampMilliseconds) {
  const double frames = std::round(rampMilliseconds * sampleRate / 1000.0);  // halves away from zero
  if (!std::isfinite(frames) || frames <= 0.0) return 0;
  if (frames >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(frames);
}

float MacStemPlaybackGraph::clampedMasterGain(float gain) {
  if (std::isnan(gain)) return 0.0f;
  return std::clamp(gain, 0.0f, 1.0f);
}

std::shared_ptr<av::AUParameter> MacStemPlaybackGraph::outputVolumeParameter(const av::AUAudioUnit& unit) {
  const std::shared_ptr<av::AUParameterTree> tree = unit.parameterTree();
  if (!tree) return nullptr;
  const auto group = std::find_if(tree->children.begin(), tree->children.end(),
                                  [](const auto& node) { return node && node->identifier == "output" && node->isGroup; });
  if (group == tree->children.end()) return nullptr;
  const auto& children = (*group)->children;
  const auto volume = std::find_if(children.begin(), children.end(), [](const auto& node) {
    return node && node->identifier == "volume" && !node->isGroup && node->parameter;
  });
  return volume == children.end() ? nullptr : (*volume)->parameter;
}

// --- readers ---

std::optional<std::string> MacStemPlaybackGraph::configuredPitchShiftProvider() const {
  std::lock_guard hold(shared_->lock);
  return shared_->pitchShiftProvider;
}

std::shared_ptr<LiveSessionHandle> MacStemPlaybackGraph::session() const {
  std::lock_guard hold(shared_->lock);
  return shared_->session;
}

std::shared_ptr<LiveNativeStemOutput> MacStemPlaybackGraph::nativeOutput() const {
  std::lock_guard hold(shared_->lock);
  return shared_->nativeOutput;
}

std::shared_ptr<av::AVAudioMixerNode> MacStemPlaybackGraph::masterMixer() const {
  std::lock_guard hold(shared_->lock);
  return shared_->masterMixer;
}

MacStemPlaybackGraph::PlaybackState MacStemPlaybackGraph::playbackState() const {
  return audioQueue_.sync([this] {
    return PlaybackState{mix_, stemMixer_, activeGeneration_, nextSourceFrame_, nextPresentationFrame_};
  });
}

}  // namespace marlo
