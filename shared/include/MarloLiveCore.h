/*
 * MarloLiveCore.h: the flat interface of the real-time separation core.
 *
 * One header for everything the core offers: the separation adapter (sonarvelle_live_), the
 * frame-tagged timeline rings (live_core_), the inference performance monitor
 * (live_performance_monitor_), the live session with its native stem output (live_session_) and
 * the lock-free capture ring (mac_capture_ring_). Plain C11; every structure has a fixed layout
 * (x86-64, LP64) frozen by the static asserts at the end of this file.
 *
 * Conventions shared by every function
 * - Handles are opaque and have exactly one owner, who frees them with the matching destroy.
 * - A null handle is harmless: functions then do nothing, or return 0, 0.0, false, null or an
 *   all-zero structure.
 * - Composite results are plain structures returned by value; their texts are fixed-size char
 *   arrays holding at most size - 1 bytes of the source, cut at that length, NUL-terminated.
 *   A cut may split a multi-byte UTF-8 sequence, so readers decode leniently.
 * - Error buffers (char* error, size_t error_length): when error is non-null and error_length
 *   non-zero, a failure message is copied cut to error_length - 1 bytes and NUL-terminated;
 *   otherwise nothing is written. Success leaves the buffer untouched.
 * - Nothing throws across this interface (the C++ declarations are noexcept) and nothing here
 *   logs. Structures given by pointer are read during the call only; the core keeps copies.
 * - Units: frames are per-channel sample frames; rates are Hz; times named _ns are nanoseconds
 *   (host times are opaque to the core, 0 meaning unknown); times named _ms are milliseconds.
 * - Stem slots, in this order wherever stems appear: 0 vocals, 1 drums, 2 bass,
 *   3 instrumental, 4 other.
 */
#ifndef MARLO_LIVE_CORE_H
#define MARLO_LIVE_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define MARLO_LIVE_NOEXCEPT noexcept
extern "C" {
#else
#define MARLO_LIVE_NOEXCEPT
#endif

/* ---------------------------------------------------------------------------------------------
 * Shared constants
 * ------------------------------------------------------------------------------------------- */

#define LIVE_STEM_SLOT_COUNT 5u /* vocals, drums, bass, instrumental, other */

/* Separation types (the separation_type arguments). */
#define LIVE_SEPARATION_TYPE_FOUR_STEMS 0u /* vocals, drums, bass, other */
#define LIVE_SEPARATION_TYPE_KARAOKE 1u    /* vocals and instrumental */

/* ---------------------------------------------------------------------------------------------
 * Separation adapter (sonarvelle_live_)
 *
 * Wraps one SonarvelleSeparator for live use. Created, calibrated and primed in one call; then
 * used by one thread at a time (the session's inference thread). Creation is slow (model load
 * plus up to 64 timed inference calls) and never runs on a real-time thread; several adapters
 * may be created at once on different threads.
 * ------------------------------------------------------------------------------------------- */

typedef struct SonarvelleLiveAdapter SonarvelleLiveAdapter;

/* Read only. warmup_outputs is clamped to at most 31; measured_outputs 0 becomes 1 and more
 * than 32 becomes 32; a limit that is not finite or not greater than 0 becomes +infinity.
 * Warm-up + measured above 32 fails creation. */
typedef struct SonarvelleCalibrationPolicy {
    uint32_t warmup_outputs;
    uint32_t measured_outputs;
    double max_mean_utilization;
    double max_peak_utilization;
} SonarvelleCalibrationPolicy;

/* Utilisation = process ms / audio ms of the input window. passed = 1 when
 * mean_utilization <= max_mean_utilization and max_utilization <= max_peak_utilization. */
typedef struct SonarvelleCalibrationSummary {
    uint32_t warmup_outputs;
    uint32_t measured_outputs;
    uint32_t produced_outputs;
    uint32_t passed;
    double mean_process_ms;
    double max_process_ms;
    double mean_utilization;
    double max_utilization;
} SonarvelleCalibrationSummary;

/* model_path: the encrypted model file, read whole. chunk_mode: "chunk64X", "chunk32X",
 * "chunk16X", "chunk8X", "chunk4X", "chunk2X" or "chunkNormal" (exact; null or "" means
 * "chunk64X"). Returns null with the message in the error buffer on failure. A summary that does
 * not pass is not a failure. sonarvelle_live_create uses the default policy {1, 2, +inf, +inf},
 * as does a null policy. */
SonarvelleLiveAdapter* sonarvelle_live_create(const char* model_path, uint32_t input_sample_rate,
                                              const char* chunk_mode, uint32_t separation_type,
                                              char* error, size_t error_length) MARLO_LIVE_NOEXCEPT;
SonarvelleLiveAdapter* sonarvelle_live_create_calibrated(
    const char* model_path, uint32_t input_sample_rate, const char* chunk_mode,
    uint32_t separation_type, const SonarvelleCalibrationPolicy* policy, char* error,
    size_t error_length) MARLO_LIVE_NOEXCEPT;
void sonarvelle_live_destroy(SonarvelleLiveAdapter* adapter) MARLO_LIVE_NOEXCEPT;

/* Restarts the separator's stream (no new priming) and clears the output resampler. */
void sonarvelle_live_reset(SonarvelleLiveAdapter* adapter) MARLO_LIVE_NOEXCEPT;

/* The window the next process call must be given, at least 1; re-read after every call. */
uint32_t sonarvelle_live_frames_needed(const SonarvelleLiveAdapter* adapter) MARLO_LIVE_NOEXCEPT;
uint32_t sonarvelle_live_steady_state_frames(const SonarvelleLiveAdapter* adapter)
    MARLO_LIVE_NOEXCEPT;
uint32_t sonarvelle_live_output_sample_rate(const SonarvelleLiveAdapter* adapter)
    MARLO_LIVE_NOEXCEPT;
double sonarvelle_live_calibrated_process_ms(const SonarvelleLiveAdapter* adapter)
    MARLO_LIVE_NOEXCEPT;
double sonarvelle_live_model_alignment_ms(const SonarvelleLiveAdapter* adapter)
    MARLO_LIVE_NOEXCEPT;
uint32_t sonarvelle_live_warmup_ms(const SonarvelleLiveAdapter* adapter) MARLO_LIVE_NOEXCEPT;
SonarvelleCalibrationSummary sonarvelle_live_calibration_summary(
    const SonarvelleLiveAdapter* adapter) MARLO_LIVE_NOEXCEPT;
/* Copies the backend name, cut to length - 1 bytes and NUL-terminated; nothing is written when
 * destination is null or length is 0. */
void sonarvelle_live_backend(const SonarvelleLiveAdapter* adapter, char* destination,
                             size_t length) MARLO_LIVE_NOEXCEPT;

/* One separator call on exactly sonarvelle_live_frames_needed() interleaved stereo frames.
 *
 * sonarvelle_live_process: output at the input rate, ten floats per frame (channel 0 of slots
 * 0..4, then channel 1 of slots 0..4); output_capacity_frames counts such frames.
 * sonarvelle_live_process_native: output at the model rate as five slot planes one after the
 * other, each frames x 2 interleaved floats, packed for the produced count (plane k starts at
 * k x frames x 2); output_capacity_frames counts model-rate frames per plane.
 *
 * Returns the frames written (0 while the separator is still filling its chunk) or -1 with the
 * message in the error buffer. process_ms (may be null) receives the call's duration on success
 * only. Inference thread only; allocates nothing outside the separator. */
int sonarvelle_live_process(SonarvelleLiveAdapter* adapter, const float* input, uint32_t frames,
                            float* output, uint32_t output_capacity_frames, double* process_ms,
                            char* error, size_t error_length) MARLO_LIVE_NOEXCEPT;
int sonarvelle_live_process_native(SonarvelleLiveAdapter* adapter, const float* input,
                                   uint32_t frames, float* output,
                                   uint32_t output_capacity_frames, double* process_ms,
                                   char* error, size_t error_length) MARLO_LIVE_NOEXCEPT;

/* ---------------------------------------------------------------------------------------------
 * Live timeline core (live_core_)
 *
 * Two frame-tagged rings shared lock-free by one writer thread (capture) and one reader thread
 * (inference). Every captured frame gets an absolute frame number, 0 for the first one. The
 * input ring is `channels` floats wide, the wet ring `channels` x `stems` (the ten-float layout
 * of sonarvelle_live_process when channels = 2 and stems = 5). Frame n lives in slot
 * n mod capacity_frames.
 *
 * Threads: capture runs on the writer thread; pop, set-window, reconfigure and submit-wet on
 * the reader thread; metrics, is-activation-ready and mark-discontinuity on any thread (metrics
 * may be one update old). Capture allocates nothing and takes no lock.
 * ------------------------------------------------------------------------------------------- */

typedef struct LiveCore LiveCore;

/* Rules: sample_rate > 0; channels 1 or 2; stems 1 to 5; input_window_frames > 0;
 * capacity_frames >= render_quantum_frames + target_delay_frames. */
typedef struct LiveConfig {
    uint32_t sample_rate;
    uint32_t channels;
    uint32_t stems;
    uint32_t capacity_frames;
    uint32_t input_window_frames;
    uint32_t target_delay_frames;
    uint32_t render_quantum_frames;
} LiveConfig;

typedef struct LiveCoreMetrics {
    uint64_t captured_frames;
    uint64_t dropped_input_frames; /* captured frames the reader skipped */
    uint64_t model_windows;        /* windows handed out */
    uint64_t discontinuities;      /* windows handed out marked discontinuous */
    uint32_t queued_input_frames;  /* captured - read position, clamped to 0..UINT32_MAX */
    uint32_t target_delay_frames;
    uint32_t input_window_frames;
    uint32_t activation_ready; /* as live_core_is_activation_ready */
    uint64_t last_capture_time_ns;
} LiveCoreMetrics;

/* Null when config is null, breaks a rule, or memory runs out. All buffers are allocated here. */
LiveCore* live_core_create(const LiveConfig* config) MARLO_LIVE_NOEXCEPT;
void live_core_destroy(LiveCore* core) MARLO_LIVE_NOEXCEPT;

/* Writes `frames` interleaved frames (channels floats each) and returns the frame number of the
 * first. A null input or 0 frames writes nothing and returns the current captured count. A
 * non-zero host time becomes the last capture time. A block larger than the ring overwrites its
 * own older frames. */
uint64_t live_core_capture_interleaved_at_time_ns(LiveCore* core, const float* interleaved,
                                                  uint32_t frames, uint64_t host_time_ns)
    MARLO_LIVE_NOEXCEPT;

/* Copies the next whole window (window x channels floats) into destination and returns its size
 * in frames, or 0 when no whole window is available, the window exceeds the destination capacity
 * or the frames were overwritten while being read. When the backlog exceeds
 * max(target delay, 2 x window) the reader jumps to the newest window and counts the skipped
 * frames as dropped. start_frame and discontinuity (both may be null) receive the window's first
 * frame number and 1 when the window does not continue the previous one (jump, or a raised
 * discontinuity mark), else 0. */
uint32_t live_core_pop_input_window(LiveCore* core, float* destination,
                                    uint32_t destination_capacity_frames, uint64_t* start_frame,
                                    uint32_t* discontinuity) MARLO_LIVE_NOEXCEPT;
/* Marks the next window handed out as discontinuous. Any thread. */
void live_core_mark_input_discontinuity(LiveCore* core) MARLO_LIVE_NOEXCEPT;
/* Sets the window when 0 < frames < capacity_frames; otherwise ignored. */
void live_core_set_input_window_frames(LiveCore* core, uint32_t frames) MARLO_LIVE_NOEXCEPT;
/* After a chunk-mode change: empties the wet ring, moves the reader to the newest window, stores
 * the window and delay and marks a discontinuity. False (nothing changed) when the window is 0 or
 * not below capacity_frames, the delay is 0, or render quantum + delay exceeds capacity_frames. */
bool live_core_reconfigure_for_adaptation(LiveCore* core, uint32_t window_frames,
                                          uint32_t target_delay_frames) MARLO_LIVE_NOEXCEPT;
/* Stores wet frames start_frame.. under their frame numbers; returns the frames stored, 0 when
 * wet is null, frames is 0 or channels and stems differ from the configuration. */
uint32_t live_core_submit_wet(LiveCore* core, uint64_t start_frame, const float* wet,
                              uint32_t frames, uint32_t channels, uint32_t stems)
    MARLO_LIVE_NOEXCEPT;
/* True when the wet ring holds the render quantum that would play now at the current delay:
 * frames C - D and C - D + Q - 1 (C captured, D target delay, Q render quantum), C >= Q + D. */
bool live_core_is_activation_ready(const LiveCore* core) MARLO_LIVE_NOEXCEPT;
LiveCoreMetrics live_core_metrics(const LiveCore* core) MARLO_LIVE_NOEXCEPT;

/* max(input_frames / input_rate - output_frames / output_rate, 0) x 1000; 0 when a rate is 0. */
double live_calculate_model_alignment_ms(uint64_t input_frames, uint32_t input_sample_rate,
                                         uint64_t output_frames, uint32_t output_sample_rate)
    MARLO_LIVE_NOEXCEPT;
/* render quantum + 2 x steady-state frames + ceil(process ms x rate / 1000)
 * + ceil(margin ms x rate / 1000), negative or NaN times counted as 0; a sum above UINT32_MAX
 * gives UINT32_MAX. */
uint32_t live_calculate_target_delay_frames(uint32_t sample_rate, uint32_t steady_state_frames,
                                            uint32_t render_quantum_frames, double process_ms,
                                            double margin_ms) MARLO_LIVE_NOEXCEPT;

/* ---------------------------------------------------------------------------------------------
 * Inference performance monitor (live_performance_monitor_)
 *
 * The latest inference timings of one session and their 99th percentiles. One mutex per
 * monitor; any thread. record is constant time and allocates nothing.
 * ------------------------------------------------------------------------------------------- */

typedef struct LivePerformanceMonitor LivePerformanceMonitor;

/* Read only. required_samples 0 becomes 128 (reported, not enforced); history_capacity 0
 * becomes max(required, 128) and a value below required becomes required; a threshold that is
 * not finite or not greater than 0 becomes 0.9. A null policy means {128, 128, 0.9}. */
typedef struct LivePerformancePolicy {
    uint32_t required_samples;
    uint32_t history_capacity;
    double utilization_threshold;
} LivePerformancePolicy;

typedef struct LivePerformanceSnapshot {
    uint32_t samples;
    uint32_t required_samples;
    uint32_t window_frames;   /* of the latest sample */
    double p99_ms;            /* over the finite, non-negative kept samples; 0 when none */
    double p99_utilization;   /* fraction, in steps of 0.01, at most 4.0 */
    double budget_ms;         /* latest window's audio ms x threshold; 0 when its rate is 0 */
} LivePerformanceSnapshot;

LivePerformanceMonitor* live_performance_monitor_create(const LivePerformancePolicy* policy)
    MARLO_LIVE_NOEXCEPT;
void live_performance_monitor_destroy(LivePerformanceMonitor* monitor) MARLO_LIVE_NOEXCEPT;
/* Applies the policy and empties the history. */
void live_performance_monitor_reset(LivePerformanceMonitor* monitor,
                                    const LivePerformancePolicy* policy) MARLO_LIVE_NOEXCEPT;
/* One sample: the inference ms of one window of window_frames at sample_rate. Non-finite
 * times and a rate of 0 land in the top bin (400 %). */
void live_performance_monitor_record(LivePerformanceMonitor* monitor, double inference_ms,
                                     uint32_t sample_rate, uint32_t window_frames)
    MARLO_LIVE_NOEXCEPT;
LivePerformanceSnapshot live_performance_monitor_snapshot(const LivePerformanceMonitor* monitor)
    MARLO_LIVE_NOEXCEPT;

/* ---------------------------------------------------------------------------------------------
 * Live session (live_session_)
 *
 * One running separation: a timeline core, a replaceable adapter, a performance monitor and an
 * inference thread. Creation calibrates chunk modes from the initial one toward "chunkNormal"
 * and keeps the first that sustains real time. Run-time failures are latched once and read
 * through the snapshot. Capture, discontinuity, peak and render-time calls take no lock and
 * allocate nothing.
 * ------------------------------------------------------------------------------------------- */

typedef struct LiveSession LiveSession;

/* Read during creation only; the session keeps copies of the strings. */
typedef struct LiveSessionConfig {
    const char* model_id;           /* non-empty; echoed as the snapshot's profile_id */
    uint32_t separation_type;       /* LIVE_SEPARATION_TYPE_* */
    const char* model_path;         /* non-empty */
    const char* initial_chunk_mode; /* null or "" means "chunk64X" */
    uint32_t sample_rate;           /* capture rate, non-zero */
    uint32_t channels;              /* capture channels */
    uint32_t render_quantum_frames; /* non-zero */
} LiveSessionConfig;

/* Numeric reasons of a terminal failure (live_session_failure_trigger). */
typedef uint32_t LiveSessionFailureTrigger;
enum {
    LiveSessionFailureTriggerNone = 0,           /* none, or not about capacity */
    LiveSessionFailureTriggerDeadlineMisses = 1, /* >= 3 of the last 8 windows over their time */
    LiveSessionFailureTriggerGrowingBacklog = 2, /* backlog grew for 2 s of audio by >= 0.25 s */
    LiveSessionFailureTriggerMissingOutput = 3,  /* replacement not ready within 10 s */
    LiveSessionFailureTriggerSustainedP99 = 4    /* defined for the interface, never produced */
};

/* Numeric reason of a chunk-mode change (the snapshot's last_adaptation_reason). */
typedef uint32_t LiveSessionAdaptationReason;
enum {
    LiveSessionAdaptationReasonNone = 0,
    LiveSessionAdaptationReasonPerformance = 1,      /* deadline misses or growing backlog */
    LiveSessionAdaptationReasonInferenceFailure = 2, /* three or more failed calls in a row */
    LiveSessionAdaptationReasonMissingOutput = 3     /* defined for the interface, never produced */
};

/* The snapshot's failure phase; phase 1 goes with the error code "inference_failed", phase 2
 * with "performance_incompatible". */
enum {
    LiveSessionFailurePhaseNone = 0,
    LiveSessionFailurePhaseInference = 1,
    LiveSessionFailurePhasePerformanceIncompatible = 2
};

/* The snapshot's compatibility. */
enum { LiveSessionCompatible = 1, LiveSessionIncompatible = 2 };

typedef struct LiveSessionDiagnostics {
    uint64_t captured_frames;
    uint64_t rendered_frames;      /* native output: the player's rendered frames, else 0 */
    uint64_t wet_frames;           /* native output: the player's rendered frames, else 0 */
    uint64_t missing_frames;       /* native output: the player's missing frames, else 0 */
    uint64_t dropped_input_frames;
    uint64_t late_wet_frames;      /* always 0 */
    uint64_t model_windows;
    uint64_t discontinuities;
    uint32_t queued_input_frames;
    uint32_t input_window_frames;
    uint32_t activation_ready;
    uint64_t last_capture_time_ns;
    uint64_t last_render_time_ns;  /* native output: latest reported render time, else 0 */
    uint64_t latency_measurements; /* always 0 */
    double measured_latency_ms;    /* always 0 */
} LiveSessionDiagnostics;

#define LIVE_SESSION_PROFILE_ID_SIZE 64
#define LIVE_SESSION_BACKEND_SIZE 128
#define LIVE_SESSION_CHUNK_MODE_SIZE 32
#define LIVE_SESSION_ERROR_CODE_SIZE 64
#define LIVE_SESSION_ERROR_SIZE 512

typedef struct LiveSessionSnapshot {
    LiveSessionDiagnostics diagnostics;
    uint32_t compatibility;        /* LiveSessionCompatible for every created session */
    uint32_t ready_for_activation; /* activation ready, not adapting, no failure, calibrated */
    uint32_t should_stop;          /* a failure is latched */
    uint32_t is_adapting;          /* a committed replacement waits for activation */
    uint32_t adaptation_count;
    uint32_t last_adaptation_reason; /* LiveSessionAdaptationReason */
    uint32_t failure;                /* LiveSessionFailurePhase* */
    uint32_t performance_samples;
    uint32_t performance_required_samples;
    uint32_t incompatible_checks; /* always 0 */
    uint32_t consecutive_errors;
    uint32_t inference_window_frames;
    uint32_t target_delay_frames;
    uint32_t warmup_ms;
    double inference_ms;
    double maximum_inference_ms;
    double inference_p99_ms;
    double inference_p99_utilization;
    double inference_budget_ms;
    double last_adaptation_inference_p99_ms;
    double last_adaptation_inference_budget_ms;
    double model_alignment_ms;
    uint32_t wet_coverage_valid;
    double wet_coverage;
    double playout_buffer_ms;
    double processing_latency_ms;
    char profile_id[LIVE_SESSION_PROFILE_ID_SIZE];
    char backend[LIVE_SESSION_BACKEND_SIZE];
    char initial_chunk_mode[LIVE_SESSION_CHUNK_MODE_SIZE];
    char chunk_mode[LIVE_SESSION_CHUNK_MODE_SIZE];
    char last_adaptation_from_chunk_mode[LIVE_SESSION_CHUNK_MODE_SIZE];
    char last_adaptation_to_chunk_mode[LIVE_SESSION_CHUNK_MODE_SIZE];
    char error_code[LIVE_SESSION_ERROR_CODE_SIZE];
    char error[LIVE_SESSION_ERROR_SIZE];
} LiveSessionSnapshot;

/* The calibration summary of the adapter accepted at creation, without its produced count. */
typedef struct LiveSessionStartupCalibration {
    uint32_t warmup_outputs;
    uint32_t measured_outputs;
    uint32_t passed;
    double mean_process_ms;
    double max_process_ms;
    double mean_utilization;
    double max_utilization;
} LiveSessionStartupCalibration;

/* The running-call watchdog. */
typedef struct LiveInferenceOperationState {
    uint32_t active;          /* 1 while a separator call runs */
    uint64_t inference_count; /* separator calls finished */
    double elapsed_ms;        /* of the running call, 0 when idle */
} LiveInferenceOperationState;

/* A new output generation begins. Called on the thread that enables native output and on the
 * inference thread, never with a core lock held. */
typedef void (*LiveNativeStemResetCallback)(void* context, uint64_t generation,
                                            uint32_t output_sample_rate, uint32_t channels);
/* A block of separated frames of the current generation, on the inference thread only, never
 * with a core lock held. samples: five stem planes in slot order, each frames x 2 interleaved
 * floats at the output rate (zeros for a slot the model lacks); valid during the call only. */
typedef void (*LiveNativeStemWriteCallback)(void* context, uint64_t generation,
                                            uint64_t start_frame, uint32_t frames,
                                            const float* samples);

typedef struct LiveNativeStemOutputCallbacks {
    void* context; /* handed back unchanged */
    LiveNativeStemResetCallback on_reset;
    LiveNativeStemWriteCallback on_write;
} LiveNativeStemOutputCallbacks;

/* The player's state; reports for another generation than the current one are ignored, also
 * when the generation changes during the call. Takes a short lock: not for real-time threads. */
typedef struct LiveNativeOutputReport {
    uint64_t generation;
    uint64_t queued_frames;
    uint64_t rendered_frames;
    uint64_t missing_frames;
    uint64_t last_render_time_ns; /* 0 keeps the previous value */
    uint32_t running;
} LiveNativeOutputReport;

/* Null with the message in the error buffer on failure. */
LiveSession* live_session_create_calibrated(const LiveSessionConfig* config, char* error,
                                            size_t error_length) MARLO_LIVE_NOEXCEPT;
/* Stops and joins the inference thread and frees everything. A chunk-mode preparation still
 * running is cancelled and not waited for: it holds nothing of the session and ends on its own
 * thread. A separator call that never returns blocks this join. */
void live_session_destroy(LiveSession* session) MARLO_LIVE_NOEXCEPT;
LiveSessionStartupCalibration live_session_startup_calibration(const LiveSession* session)
    MARLO_LIVE_NOEXCEPT;
LiveInferenceOperationState live_session_inference_operation_state(const LiveSession* session)
    MARLO_LIVE_NOEXCEPT;
/* Capture worker: see live_core_capture_interleaved_at_time_ns. */
uint64_t live_session_capture_interleaved_at_time_ns(LiveSession* session,
                                                     const float* interleaved, uint32_t frames,
                                                     uint64_t host_time_ns) MARLO_LIVE_NOEXCEPT;
void live_session_notify_capture_discontinuity(LiveSession* session) MARLO_LIVE_NOEXCEPT;
/* False when callbacks or either callback is null. Otherwise stores them, begins a new output
 * generation (the first is 1) and calls on_reset on the calling thread before returning. */
bool live_session_enable_native_stem_output(LiveSession* session,
                                            const LiveNativeStemOutputCallbacks* callbacks)
    MARLO_LIVE_NOEXCEPT;
void live_session_report_native_output_state(LiveSession* session,
                                             const LiveNativeOutputReport* report)
    MARLO_LIVE_NOEXCEPT;
/* While native output is enabled: a finite peak is stored as max(peak, 0). */
void live_session_report_native_output_peak(LiveSession* session, float peak) MARLO_LIVE_NOEXCEPT;
/* While native output is enabled: a non-zero time is stored and counts one render heartbeat. */
void live_session_report_native_output_render_time(LiveSession* session, uint64_t host_time_ns)
    MARLO_LIVE_NOEXCEPT;
uint64_t live_session_native_render_heartbeat_count(const LiveSession* session)
    MARLO_LIVE_NOEXCEPT;
float live_session_native_output_peak(const LiveSession* session) MARLO_LIVE_NOEXCEPT;
/* The model rate while native output is enabled, else the capture rate. */
uint32_t live_session_output_sample_rate(const LiveSession* session) MARLO_LIVE_NOEXCEPT;
LiveSessionFailureTrigger live_session_failure_trigger(const LiveSession* session)
    MARLO_LIVE_NOEXCEPT;
/* Consistent per lock, not across them. */
LiveSessionSnapshot live_session_snapshot(const LiveSession* session) MARLO_LIVE_NOEXCEPT;

/* ---------------------------------------------------------------------------------------------
 * Capture ring (mac_capture_ring_)
 *
 * A bounded queue of whole capture chunks from exactly one producer thread (the real-time audio
 * input procedure) to exactly one consumer thread (the capture worker). No locks and no
 * allocation after creation; write makes no system call. A full ring drops the incoming chunk
 * and counts it; queued chunks are never overwritten.
 *
 * start resets both indices, so it must not run while either side is active; destroy only
 * after both sides have finished with the ring.
 * ------------------------------------------------------------------------------------------- */

typedef struct MacCaptureRing MacCaptureRing;

/* Null when capacity < 2, another argument is 0, or memory runs out. Created stopped. */
MacCaptureRing* mac_capture_ring_create(uint32_t capacity, uint32_t max_frames_per_chunk,
                                        uint32_t channels) MARLO_LIVE_NOEXCEPT;
void mac_capture_ring_destroy(MacCaptureRing* ring) MARLO_LIVE_NOEXCEPT;
/* Empties the ring, zeroes the drop count and the error, then lets the producer write. */
void mac_capture_ring_start(MacCaptureRing* ring) MARLO_LIVE_NOEXCEPT;
/* Later writes fail; queued chunks stay readable. */
void mac_capture_ring_stop(MacCaptureRing* ring) MARLO_LIVE_NOEXCEPT;
bool mac_capture_ring_is_running(const MacCaptureRing* ring) MARLO_LIVE_NOEXCEPT;
/* Producer. True when the chunk was queued. False without counting a drop when the input is
 * null, frames is 0 or above the chunk maximum, or the ring is stopped; false with a counted
 * drop when the ring is full. Real-time safe. */
bool mac_capture_ring_write(MacCaptureRing* ring, const float* interleaved, uint32_t frames,
                            uint64_t host_time_ns) MARLO_LIVE_NOEXCEPT;
/* Consumer. True when a chunk was copied out (frames x channels floats). False when empty, when
 * an argument is null, or when the next chunk exceeds destination_capacity_frames: that chunk is
 * skipped and counted as dropped. */
bool mac_capture_ring_read(MacCaptureRing* ring, float* destination,
                           uint32_t destination_capacity_frames, uint32_t* frames_out,
                           uint64_t* host_time_ns_out) MARLO_LIVE_NOEXCEPT;
uint64_t mac_capture_ring_dropped_chunks(const MacCaptureRing* ring) MARLO_LIVE_NOEXCEPT;
/* Producer: parks a non-zero status for the consumer (a later one overwrites it); 0 is ignored. */
void mac_capture_ring_report_error(MacCaptureRing* ring, int32_t status) MARLO_LIVE_NOEXCEPT;
/* Consumer: the parked status, exchanged with 0. */
int32_t mac_capture_ring_take_error(MacCaptureRing* ring) MARLO_LIVE_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---------------------------------------------------------------------------------------------
 * Frozen layouts. A change here is a change of the interface.
 * ------------------------------------------------------------------------------------------- */

#ifdef __cplusplus
#define MARLO_LIVE_LAYOUT(condition) static_assert(condition, #condition)
#else
#define MARLO_LIVE_LAYOUT(condition) _Static_assert(condition, #condition)
#endif

MARLO_LIVE_LAYOUT(sizeof(SonarvelleCalibrationPolicy) == 24);
MARLO_LIVE_LAYOUT(offsetof(SonarvelleCalibrationPolicy, max_mean_utilization) == 8);
MARLO_LIVE_LAYOUT(sizeof(SonarvelleCalibrationSummary) == 48);
MARLO_LIVE_LAYOUT(offsetof(SonarvelleCalibrationSummary, passed) == 12);
MARLO_LIVE_LAYOUT(offsetof(SonarvelleCalibrationSummary, mean_process_ms) == 16);
MARLO_LIVE_LAYOUT(offsetof(SonarvelleCalibrationSummary, max_utilization) == 40);

MARLO_LIVE_LAYOUT(sizeof(LiveConfig) == 28);
MARLO_LIVE_LAYOUT(offsetof(LiveConfig, render_quantum_frames) == 24);
MARLO_LIVE_LAYOUT(sizeof(LiveCoreMetrics) == 56);
MARLO_LIVE_LAYOUT(offsetof(LiveCoreMetrics, queued_input_frames) == 32);
MARLO_LIVE_LAYOUT(offsetof(LiveCoreMetrics, last_capture_time_ns) == 48);

MARLO_LIVE_LAYOUT(sizeof(LivePerformancePolicy) == 16);
MARLO_LIVE_LAYOUT(offsetof(LivePerformancePolicy, utilization_threshold) == 8);
MARLO_LIVE_LAYOUT(sizeof(LivePerformanceSnapshot) == 40);
MARLO_LIVE_LAYOUT(offsetof(LivePerformanceSnapshot, p99_ms) == 16);
MARLO_LIVE_LAYOUT(offsetof(LivePerformanceSnapshot, budget_ms) == 32);

MARLO_LIVE_LAYOUT(sizeof(LiveSessionConfig) == 48);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionConfig, separation_type) == 8);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionConfig, model_path) == 16);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionConfig, initial_chunk_mode) == 24);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionConfig, sample_rate) == 32);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionConfig, render_quantum_frames) == 40);

MARLO_LIVE_LAYOUT(sizeof(LiveSessionDiagnostics) == 112);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionDiagnostics, queued_input_frames) == 64);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionDiagnostics, activation_ready) == 72);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionDiagnostics, last_capture_time_ns) == 80);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionDiagnostics, measured_latency_ms) == 104);

MARLO_LIVE_LAYOUT(sizeof(LiveSessionSnapshot) == 1160);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, compatibility) == 112);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, warmup_ms) == 164);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, inference_ms) == 168);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, model_alignment_ms) == 224);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, wet_coverage_valid) == 232);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, wet_coverage) == 240);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, processing_latency_ms) == 256);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, profile_id) == 264);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, backend) == 328);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, initial_chunk_mode) == 456);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, last_adaptation_to_chunk_mode) == 552);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, error_code) == 584);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionSnapshot, error) == 648);

MARLO_LIVE_LAYOUT(sizeof(LiveSessionStartupCalibration) == 48);
MARLO_LIVE_LAYOUT(offsetof(LiveSessionStartupCalibration, mean_process_ms) == 16);
MARLO_LIVE_LAYOUT(sizeof(LiveInferenceOperationState) == 24);
MARLO_LIVE_LAYOUT(offsetof(LiveInferenceOperationState, inference_count) == 8);
MARLO_LIVE_LAYOUT(offsetof(LiveInferenceOperationState, elapsed_ms) == 16);
MARLO_LIVE_LAYOUT(sizeof(LiveNativeStemOutputCallbacks) == 24);
MARLO_LIVE_LAYOUT(offsetof(LiveNativeStemOutputCallbacks, on_write) == 16);
MARLO_LIVE_LAYOUT(sizeof(LiveNativeOutputReport) == 48);
MARLO_LIVE_LAYOUT(offsetof(LiveNativeOutputReport, last_render_time_ns) == 32);
MARLO_LIVE_LAYOUT(offsetof(LiveNativeOutputReport, running) == 40);

#undef MARLO_LIVE_LAYOUT

#endif /* MARLO_LIVE_CORE_H */
