// LiveNativeStemOutput: the receiver of the separated stems a live session pushes through its
// native stem callbacks. It keeps the newest frames of the current output generation in a
// gap-free timeline, hands each accepted block to the playback graph as an event, keeps the
// playback accounting (queued and rendered frames, the playback epoch, the running flag) and
// reports that accounting to the session after every change.
//
// Counters
// - The session's output generation is new at every reset of the separation stream; the
//   playback epoch is new at every reset, beginPlayback, stopPlayback, discard and clearHandler.
//   Scheduling, played-back and running updates carry both and are ignored when either is stale.
// - queuedFrames mirrors the retained frames while playback is inactive; while it is active it
//   counts what the graph scheduled and has not yet played back.
//
// Threads
// One mutex guards the whole state. It is shared by the session's inference thread (reset and
// write), the playback queue and the audio engine's completion threads (accounting,
// activation), the capture worker and the engine (discard) and the route's readers. Nothing is
// called with it held: each operation's change and its report to the session are two lock
// sections, and the report and both handlers run afterwards on the calling thread. So a report
// may already carry a later change made by another thread, and two reports may reach the session
// out of order; the session keeps the last report it accepts for its current generation. The
// handlers must be cheap and must not block: the playback graph's only post to its queue.
//
// Lifetime
// The session bridge creates the output, registers callbacks() with the session (the context is
// this object, not retained) and keeps the output alive until the session is destroyed, after
// which no callback runs. attach() is called once, after registration.
#pragma once

#include <MarloLiveCore.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "Audio/LiveNativeStemTimeline.h"
#include "Audio/LiveSessionCalls.h"

namespace marlo {

// What the output hands to the playback graph: a new generation begins, or a block of it.
struct LiveNativeStemEvent {
  struct Reset {
    std::uint64_t generation = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    bool operator==(const Reset&) const = default;
  };
  std::variant<Reset, LiveNativeStemChunk> value;

  static LiveNativeStemEvent reset(std::uint64_t generation, std::uint32_t sampleRate, std::uint32_t channels) {
    return {Reset{generation, sampleRate, channels}};
  }
  static LiveNativeStemEvent chunk(LiveNativeStemChunk chunk) { return {std::move(chunk)}; }
  const Reset* asReset() const { return std::get_if<Reset>(&value); }
  const LiveNativeStemChunk* asChunk() const { return std::get_if<LiveNativeStemChunk>(&value); }
};

class LiveNativeStemOutput {
 public:
  using EventHandler = std::function<void(const LiveNativeStemEvent&)>;
  using DiscontinuityHandler = std::function<void()>;

  // Everything but the timeline's chunks, read in one lock section (for the route's readers,
  // diagnostics and tests).
  struct Status {
    std::uint64_t generation = 0;
    std::uint64_t retainedFrames = 0;
    std::uint64_t largestChunkFrames = 0;
    std::uint64_t minimumLeadFrames = 1;
    std::uint64_t playbackEpoch = 0;
    bool playbackActive = false;
    std::uint64_t queuedFrames = 0;
    std::uint64_t renderedFrames = 0;
    std::uint64_t missingFrames = 0;
    std::uint64_t lastRenderTimeNs = 0;
    bool isRunning = false;
    bool awaitingFreshGeneration = false;
    bool attached = false;
    bool operator==(const Status&) const = default;
  };

  LiveNativeStemOutput() = default;
  LiveNativeStemOutput(const LiveNativeStemOutput&) = delete;
  LiveNativeStemOutput& operator=(const LiveNativeStemOutput&) = delete;

  // The session's callbacks. A null context is ignored, as are null samples; the context must be
  // a LiveNativeStemOutput that outlives the session. Nothing escapes them: a block that cannot
  // be copied (out of memory) is dropped, and the next one then counts as a discontinuity.
  static void receiveNativeStemReset(void* context, std::uint64_t generation, std::uint32_t outputSampleRate,
                                     std::uint32_t channels) noexcept;
  static void receiveNativeStemWrite(void* context, std::uint64_t generation, std::uint64_t startFrame,
                                     std::uint32_t frames, const float* samples) noexcept;
  // The two callbacks above with this object as the (unretained) context.
  LiveNativeStemOutputCallbacks callbacks();

  // Session side (inference thread). A reset is taken only for a generation strictly above the
  // current one: it empties the timeline, starts a new epoch, clears the counters, reports and
  // then sends a reset event. A write of the current generation is copied outside the lock and
  // offered to the timeline: accepted, it reports and sends a chunk event; refused (gap, overlap,
  // no frames), it reports and calls the discontinuity handler. Writes of another generation,
  // after a discard, or with zero channels are dropped silently; one dropped only at the second
  // check (a reset or discard came in between) still reports.
  void receiveReset(std::uint64_t generation, std::uint32_t outputSampleRate, std::uint32_t channels);
  void receiveWrite(std::uint64_t generation, std::uint64_t startFrame, std::uint32_t frameCount,
                    const float* samples);

  // Session bridge: where reports go from now on (through calls.reportNativeOutputState); sends
  // the first report.
  void attach(LiveSession* session, const LiveSessionCalls& calls);

  // Playback graph. Every operation below but setHandlers reports.
  void setHandlers(EventHandler event, DiscontinuityHandler discontinuity);
  // Removes both handlers and stops playback as stopPlayback does.
  void clearHandler();
  // The lead the timeline must always be able to give (at least 1); trims to it plus the
  // largest chunk.
  void configureLeadFrames(std::uint64_t frames);
  // A new epoch with playback active and `queuedFrames` queued, when `generation` is still
  // current; its epoch, else nothing (and nothing changes).
  std::optional<std::uint64_t> beginPlayback(std::uint64_t generation, std::uint64_t queuedFrames);
  void stopPlayback();
  void markScheduled(std::uint64_t generation, std::uint64_t playbackEpoch, std::uint64_t frames);
  // Moves up to `frames` from queued to rendered and stamps the host time (read before locking).
  void markPlayedBack(std::uint64_t generation, std::uint64_t playbackEpoch, std::uint64_t frames);
  void setRunning(std::uint64_t generation, std::uint64_t playbackEpoch, bool running);

  // Capture worker and engine: drops every retained frame and ignores writes until the session
  // resets into a higher generation. Rendered and missing frames and the last render time stay.
  void discardUntilNextGeneration();

  // Readers.
  std::uint64_t currentGeneration() const;
  // The timeline's latestWindow(frameCount) while `generation` is still current, else nothing.
  std::optional<std::vector<LiveNativeStemChunk>> latestWindow(std::uint64_t generation,
                                                               std::uint64_t frameCount) const;
  std::uint64_t retainedFrameCount() const;
  std::uint64_t queuedFrameCount() const;
  Status status() const;
  // A copy of the timeline (the chunks share their storage).
  LiveNativeStemTimeline timeline() const;

 private:
  using ReportFunction = decltype(&live_session_report_native_output_state);

  // Sends the current accounting to the session, if attached: copied under the lock, sent
  // without it.
  void report();
  void stopPlaybackLocked();

  mutable std::mutex lock_;
  LiveSession* session_ = nullptr;
  ReportFunction reportState_ = nullptr;
  LiveNativeStemTimeline timeline_;
  std::uint64_t minimumLeadFrames_ = 1;
  std::uint64_t playbackEpoch_ = 0;
  bool playbackActive_ = false;
  std::uint64_t queuedFrames_ = 0;
  std::uint64_t renderedFrames_ = 0;
  std::uint64_t missingFrames_ = 0;
  std::uint64_t lastRenderTimeNs_ = 0;
  bool isRunning_ = false;
  bool awaitingFreshGeneration_ = false;
  // Shared so that a handler can be taken under the lock without copying it, and called after.
  std::shared_ptr<const EventHandler> handler_;
  std::shared_ptr<const DiscontinuityHandler> discontinuityHandler_;
};

}  // namespace marlo
