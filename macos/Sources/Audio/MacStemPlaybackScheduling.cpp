// The playback half of MacStemPlaybackGraph, all of it on audioQueue: native output events become
// mixed stereo buffers scheduled at exact player sample times; activation starts the player on
// the newest window of lead frames; stopping returns to silence.
//
// Timeline of one activation (player sample time 0 is the window's first frame):
//
//   generation frames:  ... [ window: lead frames ][ chunk ][ chunk ] ...
//   player sample time:     0                  lead      lead + n
//   host time:              now + 20 ms
//
// nextSourceFrame is the next generation frame to schedule and nextPresentationFrame the player
// sample time it gets; every accepted chunk must start exactly at nextSourceFrame (after its
// overlap with what was scheduled is cut off).
#include <cmath>
#include <utility>

#include "Audio/MacStemPlaybackGraph.h"
#include "Engine/LiveSessionHandle.h"
#include "MacStemPlaybackShared.h"
#include "coreaudio/hardware.h"

namespace marlo {

namespace {

std::uint32_t roundedRate(const av::AVAudioFormat& format) {
  return static_cast<std::uint32_t>(std::llround(format.sampleRate()));
}

}  // namespace

std::uint64_t MacStemPlaybackGraph::requiredLeadFrames(std::uint64_t targetDelayFrames, std::uint32_t outputRate,
                                                       std::uint32_t inputRate) {
  const std::uint64_t out = outputRate == 0 ? 1 : outputRate;
  const std::uint64_t in = inputRate == 0 ? 1 : inputRate;
  // A 32-bit delay times a 32-bit rate fits in 64 bits; larger delays are not the core's.
  return (targetDelayFrames * out + in - 1) / in;
}

std::uint64_t MacStemPlaybackGraph::requiredLeadFrames(const LiveSessionHandle& session) {
  return requiredLeadFrames(session.snapshot().targetDelayFrames, session.calls().outputSampleRate(session.raw()),
                            session.sampleRate());
}

void MacStemPlaybackGraph::enqueue(LiveNativeStemEvent event) {
  audioQueue_.async([weak = weak_from_this(), event = std::move(event)] {
    if (const auto self = weak.lock()) self->handleEvent(event);
  });
}

void MacStemPlaybackGraph::handleEvent(const LiveNativeStemEvent& event) {
  if (const LiveNativeStemEvent::Reset* reset = event.asReset()) {
    handleReset(*reset);
  } else if (const LiveNativeStemChunk* chunk = event.asChunk()) {
    scheduleIncoming(*chunk);
  }
}

void MacStemPlaybackGraph::handleReset(const LiveNativeStemEvent::Reset& reset) {
  const bool wasPlaying = playerStarted_.load(std::memory_order_relaxed);
  stopPlaybackLocked();
  if (session_ && nativeOutput_ && playbackFormat_ && roundedRate(*playbackFormat_) == reset.sampleRate &&
      playbackFormat_->channelCount() == reset.channels) {
    nativeOutput_->configureLeadFrames(requiredLeadFrames(*session_));
    activeGeneration_ = reset.generation;
    if (wasPlaying)
      report({MacSystemAudioRouteChangeKind::nativeOutputGenerationReset, 0, kGenerationResetDuringPlayback});
    return;
  }
  report({MacSystemAudioRouteChangeKind::nativeOutputDiscontinuity, 0, kNativeOutputFormatChanged});
}

void MacStemPlaybackGraph::scheduleIncoming(const LiveNativeStemChunk& chunk) {
  if (!playerStarted_.load(std::memory_order_relaxed) || chunk.generation != activeGeneration_) return;
  const std::uint64_t end = chunk.startFrame + chunk.frameCount;
  if (nextSourceFrame_ >= end) return;  // scheduled already, as part of the activation window
  std::optional<LiveNativeStemChunk> part = chunk;
  if (chunk.startFrame < nextSourceFrame_) part = chunk.slice(nextSourceFrame_ - chunk.startFrame, end - nextSourceFrame_);
  if (!part || part->startFrame != nextSourceFrame_ || !schedule(*part, true)) {
    // nextSourceFrame stays, so the rest of this generation is refused too until the engine acts.
    report({MacSystemAudioRouteChangeKind::nativeOutputDiscontinuity, 0, kNativeFramesNotContiguous});
    return;
  }
  nextSourceFrame_ = part->startFrame + part->frameCount;
}

bool MacStemPlaybackGraph::schedule(const LiveNativeStemChunk& chunk, bool countsAsNewFrames) {
  if (!playbackFormat_ || !player_ || !nativeOutput_ || chunk.generation != activeGeneration_) return false;
  if (chunk.sampleRate != roundedRate(*playbackFormat_) || chunk.channels != playbackFormat_->channelCount()) return false;
  if (chunk.frameCount == 0 || !LiveStemMixer::fits(chunk)) return false;

  std::optional<LiveEngineError> error;
  std::shared_ptr<av::AVAudioPCMBuffer> buffer = makeMixedBuffer(chunk, *playbackFormat_, error);
  if (!buffer) {
    report({MacSystemAudioRouteChangeKind::pitchProcessingFailure, 0,
            error ? error->description() : std::string(kMixedBufferAllocationFailed)});
    return false;
  }

  const av::AVAudioTime when =
      av::AVAudioTime::withSampleTime(static_cast<std::int64_t>(nextPresentationFrame_), chunk.sampleRate);
  const std::uint64_t generation = activeGeneration_;
  const std::uint64_t epoch = activePlaybackEpoch_.load(std::memory_order_relaxed);
  const std::uint64_t frames = chunk.frameCount;
  if (countsAsNewFrames) nativeOutput_->markScheduled(generation, epoch, frames);
  // The completion runs on the engine's callback thread and touches only the native output.
  const std::weak_ptr<LiveNativeStemOutput> output = nativeOutput_;
  const bool scheduled = player_->scheduleBuffer(
      std::move(buffer), when, av::AVAudioPlayerNodeBufferOptions::none,
      av::AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack,
      [output, generation, epoch, frames](av::AVAudioPlayerNodeCompletionCallbackType) {
        if (const auto o = output.lock()) o->markPlayedBack(generation, epoch, frames);
      });
  if (!scheduled) return false;
  nextPresentationFrame_ += frames;
  return true;
}

std::shared_ptr<av::AVAudioPCMBuffer> MacStemPlaybackGraph::makeMixedBuffer(const LiveNativeStemChunk& chunk,
                                                                            const av::AVAudioFormat& format,
                                                                            std::optional<LiveEngineError>& error) {
  const std::uint32_t frames = chunk.frameCount;
  std::shared_ptr<av::AVAudioPCMBuffer> buffer = av::AVAudioPCMBuffer::make(format, frames);
  float* const* channels = buffer ? buffer->floatChannelData() : nullptr;
  if (!channels || buffer->format().channelCount() < 2 || buffer->format().isInterleaved()) {
    error = LiveError::message(kMixedBufferAllocationFailed);
    return nullptr;
  }
  buffer->setFrameLength(frames);
  if (!pitchProcessor_) {
    stemMixer_.mix(chunk, channels[0], channels[1]);
    return buffer;
  }
  // With a pitch stage the mixdown goes to scratch arrays that the processor reads.
  pitchLeft_.resize(frames);
  pitchRight_.resize(frames);
  stemMixer_.mix(chunk, pitchLeft_.data(), pitchRight_.data());
  if (std::optional<LiveEngineError> refused = pitchProcessor_->process(
          pitchLeft_, pitchRight_, std::span<float>(channels[0], frames), std::span<float>(channels[1], frames))) {
    error = std::move(refused);
    return nullptr;
  }
  return buffer;
}

bool MacStemPlaybackGraph::activate() {
  return audioQueue_.sync([this] { return activateLocked(); });
}

void MacStemPlaybackGraph::stopPlayback() {
  audioQueue_.sync([this] { stopPlaybackLocked(); });
}

bool MacStemPlaybackGraph::activateLocked() {
  if (playerStarted_.load(std::memory_order_relaxed)) return true;
  if (!session_ || !nativeOutput_ || !player_ || !masterMixer_) return false;

  const std::uint64_t lead = requiredLeadFrames(*session_);
  nativeOutput_->configureLeadFrames(lead);
  const std::uint64_t generation = nativeOutput_->currentGeneration();
  const std::optional<std::vector<LiveNativeStemChunk>> window = nativeOutput_->latestWindow(generation, lead);
  if (!window || window->empty()) return false;
  const std::optional<std::uint64_t> epoch = nativeOutput_->beginPlayback(generation, lead);
  if (!epoch) return false;  // a new generation came in meanwhile

  player_->stop();  // drops anything still scheduled
  if (pitchProcessor_) pitchProcessor_->reset();
  activeGeneration_ = generation;
  activePlaybackEpoch_.store(*epoch, std::memory_order_relaxed);
  nextSourceFrame_ = window->back().startFrame + window->back().frameCount;
  nextPresentationFrame_ = 0;

  // The window is the lead handed to beginPlayback: its frames are queued already.
  for (const LiveNativeStemChunk& slice : *window) {
    if (!schedule(slice, false)) {
      stopPlaybackLocked();
      return false;
    }
  }

  const std::uint64_t now = ca::AudioGetCurrentHostTime();
  playbackStartedAtNs_.store(ca::AudioConvertHostTimeToNanos(now), std::memory_order_relaxed);
  player_->play(av::AVAudioTime::withHostTime(now + av::AVAudioTime::hostTimeForSeconds(kStartDelaySeconds)));
  playerStarted_.store(true, std::memory_order_relaxed);
  nativeOutput_->setRunning(generation, *epoch, true);
  applyMasterGain(*masterMixer_, kActivationRampMs);
  return true;
}

void MacStemPlaybackGraph::stopPlaybackLocked() {
  if (!playerStarted_.load(std::memory_order_relaxed) && activePlaybackEpoch_.load(std::memory_order_relaxed) == 0) return;
  if (player_) player_->stop();
  if (masterMixer_) silenceMaster(*masterMixer_);
  if (nativeOutput_) nativeOutput_->stopPlayback();
  if (pitchProcessor_) pitchProcessor_->reset();
  stemMixer_.currentGains = stemMixer_.targetGains;
  stemMixer_.rampFramesRemaining = 0;
  nextPresentationFrame_ = 0;
  playbackStartedAtNs_.store(0, std::memory_order_relaxed);
  activePlaybackEpoch_.store(0, std::memory_order_relaxed);
  nextSourceFrame_ = 0;
  playerStarted_.store(false, std::memory_order_relaxed);
}

}  // namespace marlo
