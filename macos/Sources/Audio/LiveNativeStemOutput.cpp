/*
 * Takes stem blocks from a live session, files them in a timeline and counts what playback does
 * with them. The two static callbacks cast their context back to the object and forward to
 * receiveReset() and receiveWrite(). Operations change state inside a braced lock section and,
 * except setHandlers(), then call report(), which locks lock_ again; calling it with the mutex
 * held would deadlock. A playback run starts with beginPlayback(), whose returned epoch must
 * accompany the later markScheduled(), markPlayedBack() and setRunning() calls.
 */
#include "Audio/LiveNativeStemOutput.h"

#include <algorithm>
#include <utility>

#include "coreaudio/hardware.h"

namespace marlo {

void LiveNativeStemOutput::receiveNativeStemReset(void* context, std::uint64_t generation,
                                                  std::uint32_t outputSampleRate, std::uint32_t channels) noexcept {
  if (context == nullptr) return;
  try {
    // The handler runs last in receiveReset(), so if it throws, the new generation is already in
    // place and reported.
    static_cast<LiveNativeStemOutput*>(context)->receiveReset(generation, outputSampleRate, channels);
  } catch (...) {
    // A throwing handler must not unwind into the session's thread.
  }
}

void LiveNativeStemOutput::receiveNativeStemWrite(void* context, std::uint64_t generation, std::uint64_t startFrame,
                                                  std::uint32_t frames, const float* samples) noexcept {
  // The samples are read only during this call: receiveWrite() copies them and keeps no pointer to
  // the session's buffer.
  if (context == nullptr || samples == nullptr) return;
  try {
    static_cast<LiveNativeStemOutput*>(context)->receiveWrite(generation, startFrame, frames, samples);
  } catch (...) {
    // Out of memory for the copy, or a throwing handler: the block is lost and the next one
    // shows up as a discontinuity.
  }
}

LiveNativeStemOutputCallbacks LiveNativeStemOutput::callbacks() {
  return LiveNativeStemOutputCallbacks{this, &receiveNativeStemReset, &receiveNativeStemWrite};
}

void LiveNativeStemOutput::report() {
  LiveSession* session = nullptr;
  ReportFunction send = nullptr;
  LiveNativeOutputReport r{};
  {
    std::lock_guard guard(lock_);
    // Until attach() sets both pointers, changes are counted but not sent; the report made by
    // attach() then carries the totals so far.
    if (session_ == nullptr || reportState_ == nullptr) return;
    session = session_;
    send = reportState_;
    r.generation = timeline_.generation;
    r.queued_frames = queuedFrames_;
    r.rendered_frames = renderedFrames_;
    r.missing_frames = missingFrames_;
    r.last_render_time_ns = lastRenderTimeNs_;
    r.running = isRunning_ ? 1 : 0;
  }
  send(session, &r);
}

void LiveNativeStemOutput::receiveReset(std::uint64_t generation, std::uint32_t outputSampleRate,
                                        std::uint32_t channels) {
  std::shared_ptr<const EventHandler> handler;
  {
    std::lock_guard guard(lock_);
    // With generation 4 current, resets for 3 and 4 are ignored and 5 is taken. The timeline
    // starts at generation 0, so the first reset needs at least 1.
    if (timeline_.generation >= generation) return;
    timeline_.generation = generation;
    timeline_.sampleRate = outputSampleRate;
    timeline_.channels = channels;
    // This also puts nextFrame back to 0, so the first block of the new generation must start at
    // frame 0.
    timeline_.removeFrames();
    ++playbackEpoch_;
    playbackActive_ = false;
    queuedFrames_ = 0;
    renderedFrames_ = 0;
    missingFrames_ = 0;
    lastRenderTimeNs_ = 0;
    isRunning_ = false;
    // Nothing else clears this flag, so only a reset that got past the generation check ends a
    // discard.
    awaitingFreshGeneration_ = false;
    handler = handler_;
  }
  report();
  if (handler) (*handler)(LiveNativeStemEvent::reset(generation, outputSampleRate, channels));
}

void LiveNativeStemOutput::receiveWrite(std::uint64_t generation, std::uint64_t startFrame,
                                        std::uint32_t frameCount, const float* samples) {
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  {
    std::lock_guard guard(lock_);
    // A first check, so that a stale block does not cost a copy; it is repeated below because the
    // lock is released in between.
    if (generation != timeline_.generation || awaitingFreshGeneration_) return;
    sampleRate = timeline_.sampleRate;
    channels = timeline_.channels;
  }
  // Before the first reset both generation and channels are 0, so a write for generation 0 passes
  // the check above and ends here.
  if (channels == 0) return;

  // The one copy of the block, outside the lock; the timeline, the events and their slices all
  // share it. 5 x channels x frames fits 64 bits for any u32 inputs.
  const std::uint64_t count = std::uint64_t{frameCount} * kLiveNativeStemCount * channels;
  // With five stems, 512 stereo frames make 512 x 5 x 2 = 5120 floats, and the caller's buffer
  // must hold that many.
  auto storage = std::make_shared<const std::vector<float>>(samples, samples + count);
  LiveNativeStemChunk chunk{generation, startFrame, frameCount, sampleRate, channels, std::move(storage), frameCount, 0};

  bool dropped = false;
  bool accepted = false;
  std::shared_ptr<const EventHandler> handler;
  std::shared_ptr<const DiscontinuityHandler> discontinuity;
  {
    std::lock_guard guard(lock_);
    // Rate and channels change only together with the generation, so a match here also means the
    // format read before the copy is still current.
    if (awaitingFreshGeneration_ || generation != timeline_.generation) {
      dropped = true;
    } else if (timeline_.accept(chunk, minimumLeadFrames_)) {
      accepted = true;
      // Taken from the timeline rather than added up, because accept() may have trimmed older
      // frames.
      if (!playbackActive_) queuedFrames_ = timeline_.retainedFrames;
      handler = handler_;
    } else {
      // A refusal leaves nextFrame where it was. If 1024 is expected and a block starts at 1536,
      // that block and the ones following it are refused, each calling this handler, until frame
      // 1024 arrives or a reset is taken.
      discontinuity = discontinuityHandler_;
    }
  }
  report();
  if (dropped) return;
  if (accepted) {
    if (handler) (*handler)(LiveNativeStemEvent::chunk(std::move(chunk)));
  } else if (discontinuity) {
    (*discontinuity)();
  }
}

void LiveNativeStemOutput::attach(LiveSession* session, const LiveSessionCalls& calls) {
  {
    std::lock_guard guard(lock_);
    session_ = session;
    reportState_ = calls.reportNativeOutputState;
  }
  report();
}

void LiveNativeStemOutput::setHandlers(EventHandler event, DiscontinuityHandler discontinuity) {
  // An empty function becomes a null pointer, so the null test before each call is enough. The
  // allocations happen here to keep them out of the lock section.
  auto e = event ? std::make_shared<const EventHandler>(std::move(event)) : nullptr;
  auto d = discontinuity ? std::make_shared<const DiscontinuityHandler>(std::move(discontinuity)) : nullptr;
  std::shared_ptr<const EventHandler> oldEvent;
  std::shared_ptr<const DiscontinuityHandler> oldDiscontinuity;
  {
    std::lock_guard guard(lock_);
    oldEvent = std::exchange(handler_, std::move(e));
    oldDiscontinuity = std::exchange(discontinuityHandler_, std::move(d));
  }
  // The old handlers (and what they captured) are released here, outside the lock.
}

// The caller must hold lock_. Rendered and missing frames are kept; only a reset clears them.
void LiveNativeStemOutput::stopPlaybackLocked() {
  ++playbackEpoch_;
  playbackActive_ = false;
  isRunning_ = false;
  queuedFrames_ = timeline_.retainedFrames;
}

void LiveNativeStemOutput::clearHandler() {
  std::shared_ptr<const EventHandler> oldEvent;
  std::shared_ptr<const DiscontinuityHandler> oldDiscontinuity;
  {
    std::lock_guard guard(lock_);
    // A receive call that took its handler before this point may still run it after clearHandler()
    // returns, since its own shared pointer keeps the handler alive.
    oldEvent = std::exchange(handler_, nullptr);
    oldDiscontinuity = std::exchange(discontinuityHandler_, nullptr);
    stopPlaybackLocked();
  }
  report();
}

void LiveNativeStemOutput::configureLeadFrames(std::uint64_t frames) {
  {
    std::lock_guard guard(lock_);
    minimumLeadFrames_ = std::max<std::uint64_t>(frames, 1);
    // With no chunk accepted since the last reset or discard there is nothing to trim. A lead of
    // 1024 and a largest chunk of 512 keep at most 1536 frames; raising the lead later does not
    // bring trimmed frames back.
    if (timeline_.largestChunkFrames != 0) timeline_.trim(minimumLeadFrames_ + timeline_.largestChunkFrames);
    if (!playbackActive_) queuedFrames_ = timeline_.retainedFrames;
  }
  report();
}

std::optional<std::uint64_t> LiveNativeStemOutput::beginPlayback(std::uint64_t generation, std::uint64_t queuedFrames) {
  std::optional<std::uint64_t> epoch;
  {
    std::lock_guard guard(lock_);
    if (generation == timeline_.generation) {
      // From here on, updates carrying an earlier epoch no longer match, so late completions of a
      // previous run cannot touch this run's counts.
      epoch = ++playbackEpoch_;
      playbackActive_ = true;
      queuedFrames_ = queuedFrames;
      isRunning_ = false;
    }
  }
  report();
  return epoch;
}

void LiveNativeStemOutput::stopPlayback() {
  {
    std::lock_guard guard(lock_);
    stopPlaybackLocked();
  }
  report();
}

void LiveNativeStemOutput::markScheduled(std::uint64_t generation, std::uint64_t playbackEpoch, std::uint64_t frames) {
  {
    std::lock_guard guard(lock_);
    if (generation == timeline_.generation && playbackEpoch == playbackEpoch_ && playbackActive_)
      queuedFrames_ += frames;
  }
  report();
}

void LiveNativeStemOutput::markPlayedBack(std::uint64_t generation, std::uint64_t playbackEpoch, std::uint64_t frames) {
  // Read before locking, so waiting for the lock does not make the buffer look played later.
  const std::uint64_t now = ca::AudioConvertHostTimeToNanos(ca::AudioGetCurrentHostTime());
  {
    std::lock_guard guard(lock_);
    if (generation == timeline_.generation && playbackEpoch == playbackEpoch_ && playbackActive_) {
      // Capped so the unsigned queue count cannot wrap: with 300 queued and 512 played back, 300
      // move to rendered and the queue ends at 0.
      const std::uint64_t consumed = std::min(queuedFrames_, frames);
      queuedFrames_ -= consumed;
      renderedFrames_ += consumed;
      lastRenderTimeNs_ = now;
    }
  }
  report();
}

void LiveNativeStemOutput::setRunning(std::uint64_t generation, std::uint64_t playbackEpoch, bool running) {
  {
    std::lock_guard guard(lock_);
    // No test of playbackActive_ is needed: whatever ends playback also raises the epoch, so an
    // epoch from beginPlayback() matches only while that run is active.
    if (generation == timeline_.generation && playbackEpoch == playbackEpoch_) isRunning_ = running;
  }
  report();
}

void LiveNativeStemOutput::discardUntilNextGeneration() {
  {
    std::lock_guard guard(lock_);
    ++playbackEpoch_;
    playbackActive_ = false;
    isRunning_ = false;
    queuedFrames_ = 0;
    timeline_.removeFrames();
    // The generation number stays, so the checks in receiveWrite() need this flag to turn away
    // further blocks of the same generation.
    awaitingFreshGeneration_ = true;
  }
  report();
}

std::uint64_t LiveNativeStemOutput::currentGeneration() const {
  std::lock_guard guard(lock_);
  return timeline_.generation;
}

std::optional<std::vector<LiveNativeStemChunk>> LiveNativeStemOutput::latestWindow(std::uint64_t generation,
                                                                                  std::uint64_t frameCount) const {
  std::lock_guard guard(lock_);
  // Checked in the same lock section that builds the window, so the slices cannot come from a
  // newer generation. They share ownership of their storage and stay readable after the timeline
  // trims it.
  if (generation != timeline_.generation) return std::nullopt;
  return timeline_.latestWindow(frameCount);
}

std::uint64_t LiveNativeStemOutput::retainedFrameCount() const {
  std::lock_guard guard(lock_);
  return timeline_.retainedFrames;
}

std::uint64_t LiveNativeStemOutput::queuedFrameCount() const {
  std::lock_guard guard(lock_);
  return queuedFrames_;
}

LiveNativeStemOutput::Status LiveNativeStemOutput::status() const {
  std::lock_guard guard(lock_);
  Status s;
  s.generation = timeline_.generation;
  s.retainedFrames = timeline_.retainedFrames;
  s.largestChunkFrames = timeline_.largestChunkFrames;
  s.minimumLeadFrames = minimumLeadFrames_;
  s.playbackEpoch = playbackEpoch_;
  s.playbackActive = playbackActive_;
  s.queuedFrames = queuedFrames_;
  s.renderedFrames = renderedFrames_;
  s.missingFrames = missingFrames_;
  s.lastRenderTimeNs = lastRenderTimeNs_;
  s.isRunning = isRunning_;
  s.awaitingFreshGeneration = awaitingFreshGeneration_;
  s.attached = session_ != nullptr;
  return s;
}

LiveNativeStemTimeline LiveNativeStemOutput::timeline() const {
  std::lock_guard guard(lock_);
  return timeline_;
}

}  // namespace marlo
