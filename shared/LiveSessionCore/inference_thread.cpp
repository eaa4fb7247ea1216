// The session's inference thread: windows from the timeline core through the current adapter to
// the native stem output (or the wet ring), with the watch that moves the session to a chunk
// mode with less overlap when this machine cannot keep up.
//
// One iteration:
//   1 pending preparation ready?  -> commit the new adapter (or latch its failure)
//   2 pop a window (or sleep 500 us)
//   3 capture discontinuity in native mode -> reset the stream, new generation, drop the window
//   4 choose where the block starts (wet ring; native output numbers frames per generation)
//   5 separate
//   6 failed call -> count, maybe prepare the next mode, re-read the window
//   7 hand the block out        8 record the timing      9 deadline and backlog watch
//  10 re-read the window       11 output continues      12 activation of a committed adapter
//
// Output positions. Native output starts every generation at frame 0 and numbers its blocks
// without gaps inside it; the player refuses a block that does not start where the previous one
// ended. So only a new generation (enabling native output, a commit, a capture discontinuity)
// restarts the position. A failed call does not: the separator keeps the failed chunk and
// releases it with the next call, so the next block continues this one. The wet ring instead
// files blocks under input frame numbers: a block that does not continue the previous one
// starts at its window.
#include "live_session_internal.h"
#include "session_snapshot.h"

#include <live_clock.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

namespace live {
namespace {

constexpr std::uint32_t kMissRing = 8;

// Deadline misses of the last eight windows and the run of a growing input backlog.
struct Watch {
  bool miss[kMissRing] = {};
  std::uint32_t miss_index = 0;
  std::uint32_t miss_count = 0;
  std::uint32_t previous_backlog = 0;
  std::uint64_t run_frames = 0;
  std::uint32_t run_start_backlog = 0;

  void clear() { *this = Watch{}; }
};

void latch_preparation_failure(LiveSession& s, const RuntimeAdaptationPreparation& p,
                               const std::string& error) {
  if (p.reason == LiveSessionAdaptationReasonInferenceFailure) {
    latch_failure(s, LiveSessionFailurePhaseInference, LiveSessionFailureTriggerNone,
                  "inference_failed",
                  error.empty() ? "No replacement audio policy could be prepared" : error);
  } else {
    latch_failure(s, LiveSessionFailurePhasePerformanceIncompatible, p.trigger,
                  "performance_incompatible",
                  error.empty() ? "No safer audio policy could be prepared" : error);
  }
}

class InferenceLoop {
 public:
  explicit InferenceLoop(LiveSession& s) : s_(s) {}

  void run() {
    while (s_.running.load(std::memory_order_acquire)) {
      if (!step()) break;
    }
    pending_.reset();
  }

 private:
  // One iteration; false ends the loop (a failure was latched).
  bool step() {
    if (pending_) {
      const Outcome outcome = take_preparation();
      if (outcome != Outcome::Continue) return outcome == Outcome::NextIteration;
    }

    std::uint64_t start = 0;
    std::uint32_t discontinuity = 0;
    const std::uint32_t window = live_core_pop_input_window(
        s_.core, s_.input_buffer.data(), s_.max_window_frames, &start, &discontinuity);
    if (window == 0) {
      s_.idle_polls.fetch_add(1, std::memory_order_acq_rel);
      sleep_for_ns(kPollSleepNs);
      return true;
    }
    const bool native = s_.native_enabled.load(std::memory_order_acquire);

    if (discontinuity != 0) {
      const bool capture_break =
          s_.capture_discontinuity.exchange(0, std::memory_order_acq_rel) != 0;
      if (native && capture_break) {
        sonarvelle_live_reset(s_.adapter.get());
        begin_output_generation(s_);
        const std::uint32_t next = sonarvelle_live_frames_needed(s_.adapter.get());
        if (next == 0 || next > s_.max_window_frames) {
          latch_failure(s_, LiveSessionFailurePhaseInference, LiveSessionFailureTriggerNone,
                        "inference_failed",
                        "Sonarvelle reset requested an unsupported input window");
          return false;
        }
        live_core_set_input_window_frames(s_.core, next);
        output_continues_ = false;
        return true;
      }
    }

    if (!native && (!output_continues_ || discontinuity != 0)) output_position_ = start;

    double ms = 0.0;
    char message[kAdapterMessageSize];
    s_.call_start_ns.store(std::max<std::uint64_t>(now_ns(), 1), std::memory_order_release);
    const int produced =
        native ? sonarvelle_live_process_native(s_.adapter.get(), s_.input_buffer.data(), window,
                                                s_.output_buffer.data(), s_.native_capacity_frames,
                                                &ms, message, sizeof message)
               : sonarvelle_live_process(s_.adapter.get(), s_.input_buffer.data(), window,
                                         s_.output_buffer.data(), s_.max_window_frames, &ms,
                                         message, sizeof message);
    s_.call_start_ns.store(0, std::memory_order_release);
    s_.inference_count.fetch_add(1, std::memory_order_acq_rel);
    const double recorded = produced < 0 ? 0.0 : ms;
    s_.last_inference_ms.store(recorded, std::memory_order_relaxed);
    double maximum = s_.maximum_inference_ms.load(std::memory_order_relaxed);
    while (recorded > maximum && !s_.maximum_inference_ms.compare_exchange_weak(
                                     maximum, recorded, std::memory_order_relaxed)) {
    }

    if (produced < 0) {
      const std::uint32_t errors =
          s_.consecutive_errors.fetch_add(1, std::memory_order_acq_rel) + 1;
      if (errors >= 3) {
        if (!pending_) {
          request_preparation(LiveSessionAdaptationReasonInferenceFailure,
                              LiveSessionFailureTriggerNone);
        }
        watch_.clear();
      }
      output_continues_ = false;  // the wet ring's next block starts at its window
      // A failed chunk stays pending in the separator, which now wants a different window to
      // retry it; keep the core's window in step, or every later call would be refused.
      update_core_window();
      return true;
    }

    s_.consecutive_errors.store(0, std::memory_order_release);
    if (produced > 0) {
      const auto frames = static_cast<std::uint32_t>(produced);
      if (native) {
        write_native(frames);
      } else {
        live_core_submit_wet(s_.core, output_position_, s_.output_buffer.data(), frames,
                             s_.channels, LIVE_STEM_SLOT_COUNT);
      }
      output_position_ += frames;
    }

    live_performance_monitor_record(s_.monitor, ms, s_.sample_rate, window);

    if (s_.adapting.load(std::memory_order_acquire) == 0) watch(ms, window);

    update_core_window();
    output_continues_ = true;

    if (s_.adapting.load(std::memory_order_acquire) != 0) return check_activation(native);
    return true;
  }

  enum class Outcome { Continue, NextIteration, Stop };

  Outcome take_preparation() {
    std::unique_lock lock(pending_->mutex);
    if (!pending_->ready) {
      const bool timed_out = now_ns() - pending_->start_ns >= kPreparationTimeoutNs;
      lock.unlock();
      if (!timed_out) return Outcome::Continue;
      latch_preparation_failure(s_, *pending_, "Preparing a safer audio policy timed out");
      return Outcome::Stop;
    }
    AdapterPtr adapter = std::move(pending_->adapter);
    const AdapterRuntimeConfiguration configuration = pending_->configuration;
    const std::uint32_t index = pending_->chunk_index;
    const std::string error = pending_->error;
    lock.unlock();  // the commit takes other locks; never two at once
    const std::shared_ptr<RuntimeAdaptationPreparation> preparation = std::move(pending_);

    if (!adapter) {
      latch_preparation_failure(s_, *preparation, error);
      return Outcome::Stop;
    }
    std::string commit_error;
    if (!commit(std::move(adapter), configuration, index, *preparation, commit_error)) {
      latch_preparation_failure(s_, *preparation, commit_error);
      return Outcome::Stop;
    }
    activation_deadline_ns_ = now_ns() + kActivationTimeoutNs;
    watch_.clear();
    output_continues_ = false;
    return Outcome::NextIteration;
  }

  bool commit(AdapterPtr adapter, const AdapterRuntimeConfiguration& c, std::uint32_t index,
              const RuntimeAdaptationPreparation& preparation, std::string& error) {
    error = "Sonarvelle policy requires an unsupported buffer size";
    if (!adapter || c.window_frames < 1 || c.window_frames > kMaxAdaptedWindowFrames ||
        c.target_delay_frames == 0)
      return false;
    s_.adapting.store(1, std::memory_order_release);
    if (!live_core_reconfigure_for_adaptation(s_.core, c.window_frames, c.target_delay_frames)) {
      s_.adapting.store(0, std::memory_order_release);
      return false;
    }
    error.clear();
    AdapterPtr old = std::exchange(s_.adapter, std::move(adapter));
    s_.chunk_index = index;
    s_.target_delay_frames.store(c.target_delay_frames, std::memory_order_release);
    s_.model_sample_rate.store(c.output_sample_rate, std::memory_order_release);
    s_.last_inference_ms.store(0.0, std::memory_order_relaxed);
    s_.maximum_inference_ms.store(0.0, std::memory_order_relaxed);
    s_.consecutive_errors.store(0, std::memory_order_release);

    const LivePerformancePolicy policy =
        session_monitor_policy(s_.sample_rate, c.steady_state_frames);
    live_performance_monitor_reset(s_.monitor, &policy);
    {
      std::lock_guard lock(s_.runtime_mutex);
      RuntimeValues& r = s_.runtime;
      r.last_adaptation_reason = preparation.reason;
      r.last_adaptation_from = r.chunk_mode;
      r.last_adaptation_to = kChunkModes[index].name;
      r.last_adaptation_p99_ms = preparation.performance.p99_ms;
      r.last_adaptation_budget_ms = preparation.performance.budget_ms;
      r.chunk_mode = r.last_adaptation_to;
      r.backend = c.backend;
      r.warmup_ms = c.warmup_ms;
      r.model_alignment_ms = c.model_alignment_ms;
    }
    s_.adaptation_count.fetch_add(1, std::memory_order_acq_rel);
    if (s_.native_enabled.load(std::memory_order_acquire)) begin_output_generation(s_);
    old.reset();
    return true;
  }

  void request_preparation(std::uint32_t reason, std::uint32_t trigger) {
    auto record = std::make_shared<RuntimeAdaptationPreparation>();
    record->reason = reason;
    record->trigger = trigger;
    record->performance = live_performance_monitor_snapshot(s_.monitor);
    record->start_ns = now_ns();
    PreparationRequest request;
    request.model_path = s_.model_path;
    request.sample_rate = s_.sample_rate;
    request.render_quantum_frames = s_.render_quantum_frames;
    request.separation_type = s_.separation_type;
    request.current_chunk_index = s_.chunk_index;
    try {
      s_.preparations.start(record, std::move(request));
    } catch (const std::exception& e) {
      // No thread: the request ends like a search that found no adapter.
      std::lock_guard lock(record->mutex);
      record->error = e.what();
      record->ready = true;
    }
    pending_ = std::move(record);
  }

  void write_native(std::uint32_t frames) {
    void* context = nullptr;
    LiveNativeStemWriteCallback on_write = nullptr;
    {
      std::lock_guard lock(s_.callback_mutex);
      context = s_.callbacks.context;
      on_write = s_.callbacks.on_write;
    }
    if (on_write == nullptr) return;
    std::uint64_t generation = 0;
    {
      // One step with the generation's bump and clear (begin_output_generation): the frames
      // are counted for the generation the block goes out with, never into a newer one.
      std::lock_guard lock(s_.report_mutex);
      generation = s_.generation.load(std::memory_order_acquire);
      if (generation != output_generation_) {
        output_generation_ = generation;
        output_position_ = 0;
      }
      s_.reported_queued_frames.fetch_add(frames, std::memory_order_relaxed);
    }
    // A generation begun after the lock makes this block stale; the player drops it, and the
    // next block starts the new generation at 0.
    on_write(context, generation, output_position_, frames, s_.output_buffer.data());
  }

  void watch(double ms, std::uint32_t window) {
    const bool miss = ms > static_cast<double>(window) / s_.sample_rate * 1000.0;
    watch_.miss_count -= watch_.miss[watch_.miss_index] ? 1 : 0;
    watch_.miss[watch_.miss_index] = miss;
    watch_.miss_count += miss ? 1 : 0;

    const std::uint32_t backlog = live_core_metrics(s_.core).queued_input_frames;
    if (backlog > std::uint64_t{2} * window && backlog > watch_.previous_backlog) {
      if (watch_.run_frames == 0) watch_.run_start_backlog = watch_.previous_backlog;
      watch_.run_frames += window;
    } else {
      watch_.run_frames = 0;
      watch_.run_start_backlog = 0;
    }

    std::uint32_t trigger = LiveSessionFailureTriggerNone;
    if (watch_.miss_count >= 3) {
      trigger = LiveSessionFailureTriggerDeadlineMisses;
    } else if (watch_.run_frames >= std::uint64_t{2} * s_.sample_rate &&
               backlog >= std::uint64_t{watch_.run_start_backlog} + s_.sample_rate / 4) {
      trigger = LiveSessionFailureTriggerGrowingBacklog;
    }
    if (trigger != LiveSessionFailureTriggerNone) {
      if (!pending_) request_preparation(LiveSessionAdaptationReasonPerformance, trigger);
      watch_.clear();
      return;
    }
    watch_.miss_index = (watch_.miss_index + 1) % kMissRing;
    watch_.previous_backlog = backlog;
  }

  void update_core_window() {
    const std::uint32_t next = sonarvelle_live_frames_needed(s_.adapter.get());
    if (next >= 1 && next <= s_.max_window_frames) live_core_set_input_window_frames(s_.core, next);
  }

  bool check_activation(bool native) {
    const bool ready =
        native ? native_activation_ready(s_.reported_queued_frames.load(std::memory_order_relaxed),
                                         s_.target_delay_frames.load(std::memory_order_acquire),
                                         s_.sample_rate,
                                         s_.native_sample_rate.load(std::memory_order_acquire))
               : live_core_is_activation_ready(s_.core);
    if (ready) {
      s_.adapting.store(0, std::memory_order_release);
      return true;
    }
    if (now_ns() >= activation_deadline_ns_) {
      latch_failure(s_, LiveSessionFailurePhasePerformanceIncompatible,
                    LiveSessionFailureTriggerMissingOutput, "performance_incompatible",
                    "The replacement audio policy did not produce ready output");
      return false;
    }
    return true;
  }

  LiveSession& s_;
  std::uint64_t output_position_ = 0;
  std::uint64_t output_generation_ = 0;  // native output: the generation output_position_ counts in
  bool output_continues_ = false;        // wet ring: the next block continues the previous one
  Watch watch_;
  std::shared_ptr<RuntimeAdaptationPreparation> pending_;
  std::uint64_t activation_deadline_ns_ = 0;
};

}  // namespace

void run_inference(LiveSession* session) noexcept {
  try {
    InferenceLoop(*session).run();
  } catch (const std::exception& e) {
    latch_failure(*session, LiveSessionFailurePhaseInference, LiveSessionFailureTriggerNone,
                  "inference_failed", e.what());
  } catch (...) {
    latch_failure(*session, LiveSessionFailurePhaseInference, LiveSessionFailureTriggerNone,
                  "inference_failed", "Unknown Sonarvelle process error");
  }
}

}  // namespace live
