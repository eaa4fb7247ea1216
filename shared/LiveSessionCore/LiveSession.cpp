// Live session: creation across chunk modes, the flat interface and the snapshot.
#include "live_session_internal.h"
#include "session_snapshot.h"

#include <adapter_model.h>

#include <live_boundary.h>
#include <live_clock.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

LiveSession::~LiveSession() {
  // The inference thread has been joined and the preparations cancelled (destroy), or neither
  // ever started (a failed creation). A cancelled preparation owns nothing of the session.
  adapter.reset();
  // Both are raw handles, so nothing else frees them. create_session holds the new session in a
  // unique_ptr, which means a throw partway through creation also ends up here.
  live_core_destroy(core);
  live_performance_monitor_destroy(monitor);
}

namespace live {
namespace {

bool config_complete(const LiveSessionConfig* c) {
  // The adapter reads and writes interleaved stereo and the native planes are stereo, so the
  // loop's buffers are sized for two channels: any other capture layout is refused here rather
  // than read or written out of bounds later.
  return c != nullptr && c->model_id != nullptr && c->model_id[0] != '\0' &&
         c->model_path != nullptr && c->model_path[0] != '\0' &&
         c->separation_type <= LIVE_SEPARATION_TYPE_KARAOKE && c->sample_rate != 0 &&
         c->channels == 2 && c->render_quantum_frames != 0;
}

// Reports every failure by throwing; live_session_create_calibrated turns that into an error text.
// The steps run from cheapest refusal to last commitment: check the configuration, load the model,
// find a chunk mode, size the core from that mode, then start the thread once nothing else can
// fail.
LiveSession* create_session(const LiveSessionConfig* config) {
  if (!config_complete(config)) throw CoreError("Live session configuration is incomplete");
  // A negative index means the name matches no known chunk mode. It must be refused before it is
  // used to index kChunkModes below.
  const int initial = session_chunk_index(config->initial_chunk_mode);
  if (initial < 0)
    throw CoreError(std::string("Unknown initial chunk mode: ") + config->initial_chunk_mode);

  auto s = std::make_unique<LiveSession>();
  s->model_path = config->model_path;
  s->model_id = config->model_id;
  s->separation_type = config->separation_type;
  s->sample_rate = config->sample_rate;
  s->channels = config->channels;
  s->render_quantum_frames = config->render_quantum_frames;

  // The model is read and loaded once; each chunk mode tried gets a clone of it, so the search
  // repeats only calibration. A model that cannot be loaded fails the same way in every mode.
  char load_message[kAdapterMessageSize] = {};
  ModelPtr model(sonarvelle_live_model_load(s->model_path.c_str(), s->sample_rate,
                                            kChunkModes[initial].name, s->separation_type,
                                            load_message, sizeof load_message));
  if (!model) throw CoreError(load_message);

  // The first chunk mode, from the requested one toward chunkNormal, that sustains real time.
  std::string last_error;
  // The search only moves up the table. Starting at index 1, a clone that fails calibration there
  // and passes at index 2 leaves chunk_index at 2, and index 0 is never tried. A clone that fails
  // is released at the end of its pass, before the next one is made.
  for (auto i = static_cast<std::uint32_t>(initial); i <= kLastChunkIndex; ++i) {
    char message[kAdapterMessageSize] = {};
    AdapterPtr adapter(sonarvelle_live_create_from_model(
        model.get(), kChunkModes[i].name, &kSessionCalibrationPolicy, message, sizeof message));
    // Overwritten on each pass, so the error finally thrown describes the last mode tried, not the
    // one requested.
    last_error = adapter ? "" : message;
    if (adapter && sonarvelle_live_calibration_summary(adapter.get()).passed == 1) {
      s->adapter = std::move(adapter);
      s->chunk_index = i;
      break;
    }
    if (adapter) last_error = "The selected Separation Profile cannot sustain realtime processing";
  }
  // An adapter can fail without leaving a message, so an empty text gets a general one here.
  if (!s->adapter)
    throw CoreError(last_error.empty() ? "Unable to initialize the Separation Profile"
                                       : last_error);
  // The accepted clone keeps the loaded model alive; the separator that was only cloned goes.
  model.reset();

  const AdapterRuntimeConfiguration runtime =
      runtime_configuration(s->adapter.get(), s->sample_rate, s->render_quantum_frames);
  s->runtime.backend = runtime.backend;
  // Both names record the accepted mode, which may differ from the one in the configuration. The
  // plain fields of runtime are written without runtime_mutex because no other thread can see the
  // session yet.
  s->runtime.initial_chunk_mode = kChunkModes[s->chunk_index].name;
  s->runtime.chunk_mode = kChunkModes[s->chunk_index].name;
  s->runtime.warmup_ms = runtime.warmup_ms;
  s->runtime.model_alignment_ms = runtime.model_alignment_ms;
  s->target_delay_frames.store(runtime.target_delay_frames);
  s->model_sample_rate.store(runtime.output_sample_rate);
  s->startup = startup_calibration_from(runtime.summary);

  // The sum is done in 64 bits so that a huge quantum cannot wrap. At 48000 Hz with a quantum of
  // 512, the choice is between 786944 and 96000 frames, so the ring gets 786944, about 16 seconds.
  // Two seconds of audio wins only at rates above roughly 393 kHz.
  const std::uint64_t capacity = std::max<std::uint64_t>(
      std::uint64_t{s->render_quantum_frames} + 786'432, std::uint64_t{2} * s->sample_rate);
  // The values are matched to the fields by position, so their order must follow the declaration
  // of LiveConfig. The clamp to the 32-bit maximum keeps the cast from dropping high bits.
  const LiveConfig core_config{s->sample_rate,
                               s->channels,
                               LIVE_STEM_SLOT_COUNT,
                               static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                   capacity, std::numeric_limits<std::uint32_t>::max())),
                               runtime.window_frames,
                               runtime.target_delay_frames,
                               s->render_quantum_frames};
  s->core = live_core_create(&core_config);
  if (s->core == nullptr) throw CoreError("Unable to allocate the realtime audio core");

  const LivePerformancePolicy policy =
      session_monitor_policy(s->sample_rate, runtime.steady_state_frames);
  // The monitor's create function catches its own exceptions and returns null, so running out of
  // memory shows up here as a null check rather than a throw.
  s->monitor = live_performance_monitor_create(&policy);
  if (s->monitor == nullptr) throw CoreError("Unable to allocate the compatibility monitor");

  // Everything the loop needs is allocated here, so it allocates nothing per window.
  s->max_window_frames = max_window_frames(runtime.window_frames);
  // Derived from the largest window, not the current one, because the buffers below are not meant
  // to grow when the window does.
  s->native_capacity_frames = native_output_capacity_frames(runtime.output_sample_rate,
                                                            s->sample_rate, s->max_window_frames);
  // Sizes count floats, not frames: 1000 stereo frames need 2000 floats. Widening the first factor
  // makes the whole product size_t, so it cannot overflow in 32 bits.
  s->input_buffer.assign(std::size_t{s->max_window_frames} * s->channels, 0.0f);
  s->output_buffer.assign(
      std::size_t{s->native_capacity_frames} * s->channels * LIVE_STEM_SLOT_COUNT, 0.0f);

  try {
    // Must stay the last step that can fail. The thread works on the raw session pointer, so every
    // field it reads has to be set by now. Once it runs, a throw before release would destroy a
    // joinable std::thread, which terminates the process.
    s->inference_thread = std::thread(run_inference, s.get());
  } catch (const std::system_error& e) {
    // When std::thread throws, no thread was started, so the half-built session can be destroyed
    // without a join.
    throw CoreError(e.what());
  }
  // Ownership passes to the caller, who ends it with live_session_destroy. The address does not
  // change, so the pointer given to the thread stays valid.
  return s.release();
}

// Lets the snapshot lock mutexes through a const pointer. The cast is well defined because
// create_session makes the object non-const.
LiveSession* mutable_session(const LiveSession* s) { return const_cast<LiveSession*>(s); }

}  // namespace

// The first failure wins: a later call finds the phase set and returns, leaving the original code,
// message and trigger in place. Test and store share one lock, so two threads failing together
// cannot mix their texts. The phase passed in must not be LiveSessionFailurePhaseNone, or the
// latch would stay open.
void latch_failure(LiveSession& s, std::uint32_t phase, std::uint32_t trigger, const char* code,
                   const std::string& message) {
  std::lock_guard lock(s.state_mutex);
  if (s.failure_phase.load(std::memory_order_relaxed) != LiveSessionFailurePhaseNone) return;
  s.error_code = code;
  s.error_message = message;
  // Stored before the phase, so a reader that sees the phase with an acquire load also sees the
  // trigger that belongs to it.
  s.failure_trigger.store(trigger, std::memory_order_release);
  s.failure_phase.store(phase, std::memory_order_release);
  s.should_stop.store(true, std::memory_order_release);
}

// Starts a new numbered run of native output and tells the receiver about it. The number changes
// and the old figures are zeroed under report_mutex, the lock under which reports compare their
// number. A late report from generation 4 is therefore either wiped by the reset or refused once
// generation 5 is current.
void begin_output_generation(LiveSession& s) {
  std::uint64_t generation = 0;
  std::uint32_t rate = 0;
  {
    std::lock_guard lock(s.report_mutex);
    // fetch_add returns the old value, so the one added here gives the number just stored, which
    // on_reset then receives.
    generation = s.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    rate = s.model_sample_rate.load(std::memory_order_acquire);
    s.native_sample_rate.store(rate, std::memory_order_release);
    s.reported_queued_frames.store(0, std::memory_order_relaxed);
    s.reported_rendered_frames.store(0, std::memory_order_relaxed);
    s.reported_missing_frames.store(0, std::memory_order_relaxed);
    s.last_render_time_ns.store(0, std::memory_order_relaxed);
    s.reported_running.store(0, std::memory_order_relaxed);
    s.peak.store(0.0f, std::memory_order_relaxed);
  }
  void* context = nullptr;
  LiveNativeStemResetCallback on_reset = nullptr;
  {
    // The callback is copied under the lock and called after it is released. Both locks are free
    // by then, so on_reset may report state back to the session without deadlocking.
    std::lock_guard lock(s.callback_mutex);
    context = s.callbacks.context;
    on_reset = s.callbacks.on_reset;
  }
  if (on_reset != nullptr) on_reset(context, generation, rate, s.channels);
}

}  // namespace live

extern "C" {

LiveSession* live_session_create_calibrated(const LiveSessionConfig* config, char* error,
                                            size_t error_length) noexcept {
  // An exception leaving a noexcept function would terminate the process, so creation runs inside
  // this wrapper, with a null session as the failure result.
  return live::at_boundary(error, error_length, "Unknown Live session initialization error",
                           static_cast<LiveSession*>(nullptr),
                           [&] { return live::create_session(config); });
}

void live_session_destroy(LiveSession* session) noexcept {
  if (session == nullptr) return;
  // The order matters. The thread is told to stop, then joined, and only then is the session it
  // uses deleted. The inference thread must not make this call, since it cannot join itself.
  session->running.store(false, std::memory_order_release);
  // A separator call that never returns keeps the inference thread, and so this join, waiting.
  if (session->inference_thread.joinable()) session->inference_thread.join();
  // Preparations are not waited for: they hold only their own records and end on their own.
  session->preparations.cancel();
  delete session;
}

LiveSessionStartupCalibration live_session_startup_calibration(
    const LiveSession* session) noexcept {
  // Copied without a lock, so startup has to stay unchanged once the session is shared.
  return session ? session->startup : LiveSessionStartupCalibration{};
}

LiveInferenceOperationState live_session_inference_operation_state(
    const LiveSession* session) noexcept {
  LiveInferenceOperationState state{};
  if (session == nullptr) return state;
  // Zero means that no call is in progress. The value is loaded once and used for both the test
  // and the elapsed time; a second load could find zero after the call ended and measure from the
  // clock's origin.
  const std::uint64_t start = session->call_start_ns.load(std::memory_order_acquire);
  state.inference_count = session->inference_count.load(std::memory_order_acquire);
  if (start != 0) {
    state.active = 1;
    state.elapsed_ms = live::elapsed_ms(start, live::now_ns());
  }
  return state;
}

uint64_t live_session_capture_interleaved_at_time_ns(LiveSession* session, const float* interleaved,
                                                     uint32_t frames,
                                                     uint64_t host_time_ns) noexcept {
  if (session == nullptr) return 0;
  // A frame is one sample per channel, and creation accepts only two channels, so 512 frames means
  // 1024 floats at `interleaved`.
  return live_core_capture_interleaved_at_time_ns(session->core, interleaved, frames, host_time_ns);
}

void live_session_notify_capture_discontinuity(LiveSession* session) noexcept {
  if (session == nullptr) return;
  // A flag, not a count: two gaps signalled before it is consumed are seen as one.
  session->capture_discontinuity.store(1, std::memory_order_release);
  live_core_mark_input_discontinuity(session->core);
}

bool live_session_enable_native_stem_output(
    LiveSession* session, const LiveNativeStemOutputCallbacks* callbacks) noexcept {
  // Both functions are required, while a null context is accepted and handed back as it is.
  if (session == nullptr || callbacks == nullptr || callbacks->on_reset == nullptr ||
      callbacks->on_write == nullptr)
    return false;
  {
    std::lock_guard lock(session->callback_mutex);
    session->callbacks = *callbacks;
  }
  // Set after the callbacks are stored, so a thread that sees the flag with an acquire load finds
  // them in place. The new generation then calls on_reset on this thread before the function
  // returns. Enabling again replaces the callbacks and starts another generation.
  session->native_enabled.store(true, std::memory_order_release);
  // A created session always has an adapter; its rate comes from the atomic copy, never from
  // the adapter the inference thread may be replacing.
  live::begin_output_generation(*session);
  return true;
}

void live_session_report_native_output_state(LiveSession* session,
                                             const LiveNativeOutputReport* report) noexcept {
  if (session == nullptr || report == nullptr ||
      !session->native_enabled.load(std::memory_order_acquire))
    return;
  std::lock_guard lock(session->report_mutex);
  // Checked under the lock that begin_output_generation holds while it resets the figures. Testing
  // before taking it would let an old report slip in after the reset.
  if (report->generation != session->generation.load(std::memory_order_acquire)) return;
  session->reported_queued_frames.store(report->queued_frames, std::memory_order_relaxed);
  session->reported_rendered_frames.store(report->rendered_frames, std::memory_order_relaxed);
  session->reported_missing_frames.store(report->missing_frames, std::memory_order_relaxed);
  // Zero stands for no render time, so an earlier known time is kept instead of being erased.
  if (report->last_render_time_ns != 0)
    session->last_render_time_ns.store(report->last_render_time_ns, std::memory_order_relaxed);
  session->reported_running.store(report->running, std::memory_order_relaxed);
}

void live_session_report_native_output_peak(LiveSession* session, float peak) noexcept {
  if (session == nullptr || !session->native_enabled.load(std::memory_order_acquire) ||
      !std::isfinite(peak))
    return;
  // Each call replaces the last value; this is no running maximum. A peak of -0.2 becomes 0, while
  // 1.3 is kept as it is. NaN and infinities were turned away above.
  session->peak.store(std::max(peak, 0.0f), std::memory_order_relaxed);
}

void live_session_report_native_output_render_time(LiveSession* session,
                                                   uint64_t host_time_ns) noexcept {
  if (session == nullptr || !session->native_enabled.load(std::memory_order_acquire) ||
      host_time_ns == 0)
    return;
  session->last_render_time_ns.store(host_time_ns, std::memory_order_relaxed);
  // Counts calls, even when the time repeats. A new generation does not zero it, so a watcher
  // should compare two readings rather than expect a start from zero.
  session->render_heartbeats.fetch_add(1, std::memory_order_relaxed);
}

uint64_t live_session_native_render_heartbeat_count(const LiveSession* session) noexcept {
  return session ? session->render_heartbeats.load(std::memory_order_relaxed) : 0;
}

float live_session_native_output_peak(const LiveSession* session) noexcept {
  return session ? session->peak.load(std::memory_order_relaxed) : 0.0f;
}

uint32_t live_session_output_sample_rate(const LiveSession* session) noexcept {
  if (session == nullptr) return 0;
  // With capture at 44100 Hz and a model at 48000 Hz, this answers 44100 until native output is
  // enabled, then the 48000 announced through on_reset.
  return session->native_enabled.load(std::memory_order_acquire)
             ? session->native_sample_rate.load(std::memory_order_acquire)
             : session->sample_rate;
}

LiveSessionFailureTrigger live_session_failure_trigger(const LiveSession* session) noexcept {
  return session ? session->failure_trigger.load(std::memory_order_acquire) : 0;
}

// Collects values from atomics, the core, the monitor and two locked sections. The locks are taken
// one after another, never nested, so the result is not a single instant: neighbouring fields may
// come from slightly different moments.
LiveSessionSnapshot live_session_snapshot(const LiveSession* session) noexcept {
  if (session == nullptr) return LiveSessionSnapshot{};
  LiveSession& s = *live::mutable_session(session);
  live::SnapshotSources src;
  src.core = live_core_metrics(s.core);
  src.performance = live_performance_monitor_snapshot(s.monitor);
  src.sample_rate = s.sample_rate;
  src.target_delay_frames = s.target_delay_frames.load(std::memory_order_acquire);
  src.native_output_enabled = s.native_enabled.load(std::memory_order_acquire);
  src.native_output_sample_rate = s.native_sample_rate.load(std::memory_order_acquire);
  src.native_queued_frames = s.reported_queued_frames.load(std::memory_order_relaxed);
  src.native_rendered_frames = s.reported_rendered_frames.load(std::memory_order_relaxed);
  src.native_missing_frames = s.reported_missing_frames.load(std::memory_order_relaxed);
  src.native_last_render_time_ns = s.last_render_time_ns.load(std::memory_order_relaxed);
  src.startup_calibration_passed = s.startup.passed == 1;
  src.adapting = s.adapting.load(std::memory_order_acquire) != 0;
  // Read before the error texts are copied. latch_failure writes the texts before the phase, so a
  // phase other than none here means that the texts copied below are already filled in.
  src.failure_phase = s.failure_phase.load(std::memory_order_acquire);
  src.adaptation_count = s.adaptation_count.load(std::memory_order_acquire);
  src.consecutive_errors = s.consecutive_errors.load(std::memory_order_acquire);
  src.inference_ms = s.last_inference_ms.load(std::memory_order_relaxed);
  src.maximum_inference_ms = s.maximum_inference_ms.load(std::memory_order_relaxed);

  // Texts are copied into fixed buffers under the lock, so the snapshot allocates nothing.
  LiveSessionSnapshot texts{};
  {
    std::lock_guard lock(s.runtime_mutex);
    const live::RuntimeValues& r = s.runtime;
    // The reason, the figures and the mode names are read in one locked section so that they
    // describe the same adaptation.
    src.last_adaptation_reason = r.last_adaptation_reason;
    src.last_adaptation_p99_ms = r.last_adaptation_p99_ms;
    src.last_adaptation_budget_ms = r.last_adaptation_budget_ms;
    src.model_alignment_ms = r.model_alignment_ms;
    src.warmup_ms = r.warmup_ms;
    live::copy_text(texts.backend, r.backend);
    live::copy_text(texts.initial_chunk_mode, r.initial_chunk_mode);
    live::copy_text(texts.chunk_mode, r.chunk_mode);
    live::copy_text(texts.last_adaptation_from_chunk_mode, r.last_adaptation_from);
    live::copy_text(texts.last_adaptation_to_chunk_mode, r.last_adaptation_to);
  }

  // Returns a complete struct, so the texts are copied in afterwards; anything put in `out`
  // earlier would be lost.
  LiveSessionSnapshot out = live::make_snapshot(src);
  live::copy_text(out.profile_id, s.model_id);
  // Source and target are the same array field of the same struct type, so copying the full size
  // fits and carries the terminator along.
  std::memcpy(out.backend, texts.backend, sizeof out.backend);
  std::memcpy(out.initial_chunk_mode, texts.initial_chunk_mode, sizeof out.initial_chunk_mode);
  std::memcpy(out.chunk_mode, texts.chunk_mode, sizeof out.chunk_mode);
  std::memcpy(out.last_adaptation_from_chunk_mode, texts.last_adaptation_from_chunk_mode,
              sizeof out.last_adaptation_from_chunk_mode);
  std::memcpy(out.last_adaptation_to_chunk_mode, texts.last_adaptation_to_chunk_mode,
              sizeof out.last_adaptation_to_chunk_mode);
  {
    // The same lock latch_failure writes under. It keeps code and message a matching pair and the
    // strings from changing during the copy.
    std::lock_guard lock(s.state_mutex);
    live::copy_text(out.error_code, s.error_code);
    live::copy_text(out.error, s.error_message);
  }
  return out;
}

}  // extern "C"
