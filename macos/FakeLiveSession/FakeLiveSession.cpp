// One fake session: separation by constant masks, the output generations, the player's reports
// and the snapshot.
#include "FakeLiveSession.h"

#include <live_boundary.h>
#include <live_clock.h>
#include <session_snapshot.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace fakelive {
namespace {

constexpr std::uint32_t kChannels = 2;  // the core separates interleaved stereo only

// Supplies the default for the empty mode that validation lets through. The pointer may refer to
// the string inside c, so it must not outlive it.
const char* initialModeOf(const ReceivedConfig& c) {
  return c.initialChunkMode.empty() ? "chunk64X" : c.initialChunkMode.c_str();
}

}  // namespace

// Needs a config that has passed validation: model_id and model_path initialise strings without a
// null test, while a null chunk mode becomes empty. An output rate of 0 in the settings means the
// capture rate, so 0 with a 48000 Hz config gives 48000.
FakeLiveSession::FakeLiveSession(const LiveSessionConfig& config, const SessionSettings& settings,
                                 bool nativeEnableFails)
    : config_{config.model_id,
              config.separation_type,
              config.model_path,
              config.initial_chunk_mode != nullptr ? config.initial_chunk_mode : "",
              config.sample_rate,
              config.channels,
              config.render_quantum_frames},
      settings_(settings),
      nativeEnableFails_(nativeEnableFails),
      outputRate_(settings.outputSampleRate != 0 ? settings.outputSampleRate : config.sample_rate) {
  // The development models' constant masks, in slot order vocals, drums, bass, instrumental,
  // other.
  if (config.separation_type == LIVE_SEPARATION_TYPE_KARAOKE) {
    // The two masks add up to 1, so these stems sum back to the input.
    masks_[0] = 0.5f;
    masks_[3] = 0.5f;
  } else {
    // 0.5 + 0.25 + 0.125 + 0.125 = 1, so the four stems sum back to the input. Slot 3 gets no mask
    // here.
    masks_[0] = 0.5f;
    masks_[1] = 0.25f;
    masks_[2] = 0.125f;
    masks_[4] = 0.125f;
  }
  fields_.backend = settings.backend;
  fields_.initialChunkMode = initialModeOf(config_);
  fields_.chunkMode = fields_.initialChunkMode;
  fields_.targetDelayFrames = settings.targetDelayFrames;
  fields_.modelAlignmentMs = settings.modelAlignmentMs;
  // Counted in floats: a window of 512 frames is 1024. The minimum of one frame matters because a
  // window of zero would always look complete and the writer would loop on empty blocks.
  windowFloats_ = std::uint64_t{std::max<std::uint32_t>(settings.writerWindowFrames, 1)} * kChannels;
  // Started last, because the thread immediately uses the masks and window size set above. In the
  // other modes there is no thread, and capture() separates on the caller's thread.
  if (settings.writer == WriterMode::writerThread)
    writer_ = std::make_unique<std::thread>([this] { runWriter(); });
}

FakeLiveSession::~FakeLiveSession() {
  // As the core's destroy joins its inference thread: no callback runs after this, and one in
  // flight (on the writer thread or a capturing thread) is waited for.
  {
    std::unique_lock lock(callbackMutex_);
    // Set under the mutex that enterCallback() takes, so a callback has either been counted
    // already or will be refused.
    closing_ = true;
    if (inFlight_ > 0) {
      FakeLiveCore::shared().awaitingCallbacks(true);
      // The wait releases callbackMutex_, which leaveCallback() needs to bring the count down to
      // zero.
      callbacksIdle_.wait(lock, [&] { return inFlight_ == 0; });
      FakeLiveCore::shared().awaitingCallbacks(false);
    }
  }
  // The writer may still finish a block, but its callbacks are refused by now. The join lasts
  // until its current sleep or separation ends.
  running_.store(false, std::memory_order_release);
  if (writer_) writer_->join();
}

// Applies to one write. The request stays pending through blocks that write nothing, such as those
// before native output is enabled or the one dropped at a discontinuity. A second call before then
// replaces the first.
void FakeLiveSession::gapNextWrite(std::uint32_t frames) {
  std::lock_guard lock(mutex_);
  nextGap_ = frames;
}

void FakeLiveSession::overlapNextWrite(std::uint32_t frames) {
  std::lock_guard lock(mutex_);
  nextOverlap_ = frames;
}

void FakeLiveSession::restartNextWriteAtZero() {
  std::lock_guard lock(mutex_);
  nextRestart_ = true;
}

// The change runs with mutex_ held, so several fields change together as seen by snapshot(). Other
// threads that need these fields wait until it returns.
void FakeLiveSession::update(const std::function<void(SessionFields&)>& change) {
  std::lock_guard lock(mutex_);
  change(fields_);
}

SessionFields FakeLiveSession::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

void FakeLiveSession::setSnapshotEditor(std::function<void(LiveSessionSnapshot&)> editor) {
  std::lock_guard lock(mutex_);
  editor_ = std::move(editor);
}

std::vector<ReceivedReport> FakeLiveSession::reports() const {
  std::lock_guard lock(reportMutex_);
  return reports_;
}

// Empty until a report for the current generation has been accepted, and empty again after each
// new generation. Queued frames counted by separate() do not make it present.
std::optional<LiveNativeOutputReport> FakeLiveSession::currentReport() const {
  std::lock_guard lock(reportMutex_);
  if (!haveKept_) return std::nullopt;
  return kept_;
}

std::uint64_t FakeLiveSession::generation() const {
  std::lock_guard lock(reportMutex_);
  return generation_;
}

std::uint64_t FakeLiveSession::blocksWritten() const { return blocks_.load(std::memory_order_acquire); }

std::uint64_t FakeLiveSession::capturedFrames() const {
  std::lock_guard lock(inputMutex_);
  return captured_;
}

// pending_ holds interleaved floats, so 1024 of them are 512 frames. Without a writer thread
// nothing is queued and the result is 0.
std::uint64_t FakeLiveSession::pendingInputFrames() const {
  std::lock_guard lock(inputMutex_);
  return pending_.size() / kChannels;
}

bool FakeLiveSession::waitUntilDrained(std::chrono::milliseconds timeout) const {
  if (!writer_) return true;
  std::unique_lock lock(inputMutex_);
  // Drained means that no whole window is left and none is being processed. With a 512-frame
  // window, 700 captured frames end with 188 pending, and that counts as drained.
  return inputChanged_.wait_for(lock, timeout, [&] { return pending_.size() < windowFloats_ && !writerBusy_; });
}

// A returned value must be matched by leaveCallback(), or the destructor waits forever. A refusal
// at closing is not counted. Handing out a copy lets the callback run without callbackMutex_ held.
std::optional<LiveNativeStemOutputCallbacks> FakeLiveSession::enterCallback() {
  std::lock_guard lock(callbackMutex_);
  if (closing_) return std::nullopt;
  ++inFlight_;
  return callbacks_;
}

void FakeLiveSession::leaveCallback() {
  std::lock_guard lock(callbackMutex_);
  // Notified with the mutex held, so the destructor cannot proceed and destroy the condition
  // variable during the call.
  if (--inFlight_ == 0) callbacksIdle_.notify_all();
}

LiveInferenceOperationState FakeLiveSession::inferenceOperationState() const {
  std::lock_guard lock(mutex_);
  LiveInferenceOperationState state{};
  state.active = fields_.inferenceActive ? 1 : 0;
  state.inference_count = blocks_.load(std::memory_order_acquire);
  state.elapsed_ms = fields_.inferenceActive ? fields_.inferenceElapsedMs : 0.0;
  return state;
}

// Returns the stream position of the block's first frame: two blocks of 480 frames return 0 and
// 480. A null or empty block returns the current position and changes nothing.
std::uint64_t FakeLiveSession::capture(const float* interleaved, std::uint32_t frames, std::uint64_t hostTimeNs) {
  std::uint64_t first = 0;
  {
    std::lock_guard lock(inputMutex_);
    first = captured_;
    if (interleaved == nullptr || frames == 0) return first;
    captured_ += frames;
    // A time of 0 means none was given, so the previous one is kept.
    if (hostTimeNs != 0) lastCaptureTimeNs_ = hostTimeNs;
    if (writer_) {
      pending_.insert(pending_.end(), interleaved, interleaved + std::size_t{frames} * kChannels);
      inputChanged_.notify_all();
      return first;
    }
  }
  // Runs after inputMutex_ is released, so the output callbacks do not block readers of the
  // capture counters.
  separate(interleaved, frames);
  return first;
}

void FakeLiveSession::runWriter() {
  std::vector<float> window;
  const auto frames = static_cast<std::uint32_t>(windowFloats_ / kChannels);
  while (running_.load(std::memory_order_acquire)) {
    bool have = false;
    {
      std::lock_guard lock(inputMutex_);
      // Only whole windows are taken. A shorter remainder waits for more input.
      if (pending_.size() >= windowFloats_) {
        const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(windowFloats_);
        window.assign(pending_.begin(), end);
        pending_.erase(pending_.begin(), end);
        // Set in the same locked step that empties the queue. Otherwise waitUntilDrained() could
        // see an empty queue while this window was still to be separated.
        writerBusy_ = true;
        have = true;
      }
    }
    if (!have) {
      // A sleeper on the clock seam, like the inference thread's poll.
      live::sleep_for_ns(settings_.writerPollNs);
      continue;
    }
    separate(window.data(), frames);
    {
      std::lock_guard lock(inputMutex_);
      writerBusy_ = false;
    }
    inputChanged_.notify_all();
  }
}

// Just raises a flag for the next block in separate(). Several notifications before that block
// count as one discontinuity.
void FakeLiveSession::notifyCaptureDiscontinuity() { captureDiscontinuity_.store(1, std::memory_order_release); }

void FakeLiveSession::beginGeneration() {
  // Callers hold separateMutex_, so the position restarts with the generation.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(reportMutex_);
    generation = ++generation_;
    // Reports and queue counts from the old generation must not carry over, so the kept values
    // restart from zero under the new number.
    kept_ = LiveNativeOutputReport{};
    kept_.generation = generation;
    haveKept_ = false;
    peak_.store(0.0f, std::memory_order_relaxed);
  }
  position_ = 0;
  if (auto callbacks = enterCallback()) {
    // Called without reportMutex_, so the callback may send reports. Because separateMutex_ is
    // held, the reset comes before the first write of its generation.
    callbacks->on_reset(callbacks->context, generation, outputRate_, kChannels);
    leaveCallback();
  }
}

bool FakeLiveSession::enableNativeStemOutput(const LiveNativeStemOutputCallbacks& callbacks) {
  // A scripted refusal leaves the session unchanged, with native output still off.
  if (nativeEnableFails_) return false;
  {
    std::lock_guard lock(callbackMutex_);
    // Stored before nativeEnabled_ is set, so a block that sees the flag also finds the callbacks.
    callbacks_ = callbacks;
  }
  nativeEnabled_.store(true, std::memory_order_release);
  std::lock_guard separating(separateMutex_);
  // Enabling again also opens a new generation, with the position back at 0.
  beginGeneration();
  return true;
}

void FakeLiveSession::separate(const float* interleaved, std::uint32_t frames) {
  // Keeps blocks and generation changes in sequence, and guards position_ and planes_, which have
  // no other lock.
  std::lock_guard separating(separateMutex_);
  lastWindowFrames_.store(frames, std::memory_order_relaxed);
  const bool native = nativeEnabled_.load(std::memory_order_acquire);
  // A capture discontinuity opens the next generation and costs the block that carries it, as
  // the inference thread drops the window after resetting the separator.
  if (captureDiscontinuity_.exchange(0, std::memory_order_acq_rel) != 0 && native) {
    // The flag was cleared before native output was tested, so a discontinuity noted while it is
    // off is forgotten at the next block. The block dropped here is missing from blocks_, though
    // its frames stay in the captured count.
    discontinuities_.fetch_add(1, std::memory_order_relaxed);
    beginGeneration();
    return;
  }
  if (!native) {
    blocks_.fetch_add(1, std::memory_order_release);
    return;
  }

  // Each slot's plane holds interleaved stereo. With 2 frames a plane is 4 floats, so slot 2
  // starts at index 8.
  const std::size_t plane = std::size_t{frames} * kChannels;
  planes_.resize(plane * LIVE_STEM_SLOT_COUNT);
  for (std::uint32_t s = 0; s < LIVE_STEM_SLOT_COUNT; ++s)
    for (std::size_t i = 0; i < plane; ++i) planes_[s * plane + i] = interleaved[i] * masks_[s];

  std::uint64_t start = position_;
  {
    std::lock_guard lock(mutex_);
    // The changes apply in the order restart, gap, overlap. From position 1000, a gap of 100 and
    // an overlap of 300 give 1100 and then 800. The overlap is limited to start, since the
    // unsigned position would otherwise wrap.
    if (nextRestart_) start = 0;
    if (nextGap_) start += *nextGap_;
    if (nextOverlap_) start -= std::min<std::uint64_t>(*nextOverlap_, start);
    nextRestart_ = false;
    nextGap_.reset();
    nextOverlap_.reset();
  }
  std::uint64_t generation = 0;
  {
    // As the core: the block's frames count as queued from the moment it is handed out.
    std::lock_guard lock(reportMutex_);
    generation = generation_;
    // Added before the callback, so a report sent from inside on_write replaces this estimate
    // instead of being increased by it.
    kept_.queued_frames += frames;
  }
  if (auto callbacks = enterCallback()) {
    // The stem pointer is good only during the call, because the next block overwrites planes_.
    callbacks->on_write(callbacks->context, generation, start, frames, planes_.data());
    leaveCallback();
  }
  // Later blocks continue from the shifted start, so a gap or overlap shows as a single jump.
  position_ = start + frames;
  blocks_.fetch_add(1, std::memory_order_release);
}

void FakeLiveSession::reportState(const LiveNativeOutputReport& report) {
  std::lock_guard lock(reportMutex_);
  // Stored before the filter below, together with the generation at arrival, so late reports for
  // an older generation can still be inspected.
  reports_.push_back(ReceivedReport{report, generation_});
  if (!nativeEnabled_.load(std::memory_order_acquire) || report.generation != generation_) return;
  kept_.queued_frames = report.queued_frames;
  kept_.rendered_frames = report.rendered_frames;
  kept_.missing_frames = report.missing_frames;
  // A zero time means nothing new was rendered and must not erase a time that is already known.
  if (report.last_render_time_ns != 0) kept_.last_render_time_ns = report.last_render_time_ns;
  kept_.running = report.running;
  haveKept_ = true;
}

void FakeLiveSession::reportPeak(float peak) {
  if (!nativeEnabled_.load(std::memory_order_acquire) || !std::isfinite(peak)) return;
  // Keeps the latest peak, not the highest. A negative value is stored as 0.
  peak_.store(std::max(peak, 0.0f), std::memory_order_relaxed);
}

void FakeLiveSession::reportRenderTime(std::uint64_t hostTimeNs) {
  if (!nativeEnabled_.load(std::memory_order_acquire) || hostTimeNs == 0) return;
  {
    std::lock_guard lock(reportMutex_);
    // Updates the time without marking a report as present, so currentReport() can stay empty
    // while heartbeats are counted.
    kept_.last_render_time_ns = hostTimeNs;
  }
  heartbeats_.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t FakeLiveSession::outputSampleRate() const {
  return nativeEnabled_.load(std::memory_order_acquire) ? outputRate_ : config_.sampleRate;
}

LiveSessionFailureTrigger FakeLiveSession::failureTrigger() const {
  std::lock_guard lock(mutex_);
  return fields_.failureTrigger;
}

// The locks are taken one after another and never together, so parts of the snapshot can come from
// slightly different moments.
LiveSessionSnapshot FakeLiveSession::snapshot() const {
  live::SnapshotSources src;
  {
    std::lock_guard lock(inputMutex_);
    src.core.captured_frames = captured_;
    src.core.last_capture_time_ns = lastCaptureTimeNs_;
    // The 64-bit count is capped at the 32-bit maximum instead of wrapping.
    src.core.queued_input_frames = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(pending_.size() / kChannels, std::numeric_limits<std::uint32_t>::max()));
  }
  src.core.model_windows = blocks_.load(std::memory_order_acquire);
  src.core.discontinuities = discontinuities_.load(std::memory_order_relaxed);
  src.core.input_window_frames = lastWindowFrames_.load(std::memory_order_relaxed);
  src.sample_rate = config_.sampleRate;
  src.native_output_enabled = nativeEnabled_.load(std::memory_order_acquire);
  src.native_output_sample_rate = outputRate_;
  {
    std::lock_guard lock(reportMutex_);
    src.native_queued_frames = kept_.queued_frames;
    src.native_rendered_frames = kept_.rendered_frames;
    src.native_missing_frames = kept_.missing_frames;
    src.native_last_render_time_ns = kept_.last_render_time_ns;
  }
  src.startup_calibration_passed = settings_.startup.passed == 1;

  SessionFields f;
  std::function<void(LiveSessionSnapshot&)> editor;
  {
    std::lock_guard lock(mutex_);
    f = fields_;
    // Copied so that the editor can run at the end with no session lock held.
    editor = editor_;
  }
  src.performance = f.performance;
  src.target_delay_frames = f.targetDelayFrames;
  src.core.target_delay_frames = f.targetDelayFrames;
  src.adapting = f.adapting;
  src.failure_phase = f.failure;
  src.adaptation_count = f.adaptationCount;
  src.last_adaptation_reason = f.lastAdaptationReason;
  src.consecutive_errors = f.consecutiveErrors;
  src.inference_ms = f.inferenceMs;
  src.maximum_inference_ms = f.maximumInferenceMs;
  src.last_adaptation_p99_ms = f.lastAdaptationInferenceP99Ms;
  src.last_adaptation_budget_ms = f.lastAdaptationInferenceBudgetMs;
  src.model_alignment_ms = f.modelAlignmentMs;
  src.warmup_ms = f.warmupMs;

  LiveSessionSnapshot out = live::make_snapshot(src);
  // A failure phase alone is enough to request a stop, even when shouldStop is false.
  out.should_stop = (f.shouldStop || f.failure != LiveSessionFailurePhaseNone) ? 1 : 0;
  out.compatibility = f.compatibility;
  live::copy_text(out.profile_id, config_.modelId);
  live::copy_text(out.backend, f.backend);
  live::copy_text(out.initial_chunk_mode, f.initialChunkMode);
  live::copy_text(out.chunk_mode, f.chunkMode);
  live::copy_text(out.last_adaptation_from_chunk_mode, f.lastAdaptationFromChunkMode);
  live::copy_text(out.last_adaptation_to_chunk_mode, f.lastAdaptationToChunkMode);
  live::copy_text(out.error_code, f.errorCode);
  live::copy_text(out.error, f.error);
  // Runs last, so its changes override the values filled in above.
  if (editor) editor(out);
  return out;
}

}  // namespace fakelive
