/*
 * Plays looped zeros through a mixer at volume 0, with the engine work kept off the caller's
 * thread. Each start or stop request becomes a job on one serial queue, so two of them never touch
 * the engine at once. The job then posts its completion to the caller's executor, and a start
 * failure travels there as an exception_ptr.
 */
#include "Audio/LiveSystemAudioPermissionSilentOutput.h"

#include <algorithm>
#include <utility>

#include "Models/LiveError.h"
#include "avfaudio/format.h"
#include "avfaudio/pcm_buffer.h"

namespace marlo {

LiveSystemAudioPermissionAVAudioEngine::LiveSystemAudioPermissionAVAudioEngine(dispatch::TimeSource& time)
    : engine_(time), player_(av::AVAudioPlayerNode::make()) {}

void LiveSystemAudioPermissionAVAudioEngine::start() {
  const auto unavailable = [] {
    return LiveSystemAudioPermissionSilentOutputFailure(LiveSystemAudioPermissionSilentOutputError::bufferUnavailable);
  };
  const std::optional<av::AVAudioFormat> format = av::AVAudioFormat::standard(kSampleRate, 2);
  std::shared_ptr<av::AVAudioPCMBuffer> buffer = format ? av::AVAudioPCMBuffer::make(*format, kFrames) : nullptr;
  // Reached with null both when no format could be made and when the buffer could not.
  if (!buffer) throw unavailable();
  // The frame length, not the capacity, sets how much is played: 48,000 frames at 48 kHz make a
  // one-second loop.
  buffer->setFrameLength(kFrames);
  float* const* channels = buffer->floatChannelData();
  if (!channels) throw unavailable();
  // The standard format is deinterleaved, so each channel has its own plane to clear.
  for (std::uint32_t c = 0; c < format->channelCount(); ++c) {
    if (!channels[c]) throw unavailable();
    std::fill_n(channels[c], kFrames, 0.0f);
  }

  // A node must be attached to the engine before it can be connected.
  engine_.attach(player_);
  const std::shared_ptr<av::AVAudioMixerNode> mixer = engine_.mainMixerNode();
  engine_.connect(player_, mixer, *format);
  mixer->setOutputVolume(0);
  player_->scheduleBuffer(std::move(buffer), std::nullopt, av::AVAudioPlayerNodeBufferOptions::loops,
                          av::AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack, {});
  engine_.prepare();
  av::Error error;
  if (!engine_.start(&error)) throw PlatformError::from(error);
  // The player can only play once its engine is running, hence last.
  player_->play();
}

void LiveSystemAudioPermissionAVAudioEngine::stop() {
  player_->stop();
  engine_.stop();
}

LiveSystemAudioPermissionSilentOutput::LiveSystemAudioPermissionSilentOutput(
    std::unique_ptr<LiveSystemAudioPermissionSilentOutputEngine> engine, dispatch::TimeSource& time)
    : engine_(std::move(engine)), queue_(kQueueLabel, dispatch::Priority::userInitiated, time) {}

void LiveSystemAudioPermissionSilentOutput::start(dispatch::Executor& resumeOn,
                                                  dispatch::UniqueFunction<void(std::exception_ptr)> completion) {
  queue_.async([this, &resumeOn, completion = std::move(completion)]() mutable {
    std::exception_ptr failure;
    // Catching everything here lets the completion be posted after a failure too.
    try {
      engine_->start();
    } catch (...) {
      failure = std::current_exception();
    }
    resumeOn.post([completion = std::move(completion), failure]() mutable { completion(failure); });
  });
}

void LiveSystemAudioPermissionSilentOutput::stop(dispatch::Executor& resumeOn, dispatch::UniqueFunction<void()> completion) {
  // Queued behind an earlier start, so a stop requested while that start is still running waits
  // for it to finish.
  queue_.async([this, &resumeOn, completion = std::move(completion)]() mutable {
    engine_->stop();
    resumeOn.post(std::move(completion));
  });
}

}  // namespace marlo
