// The live session's state, shared by the flat interface (LiveSession.cpp) and the inference
// thread (inference_thread.cpp).
//
// Locks: STATE (failure texts), RUNTIME (runtime texts and values), CALLBACK (native callbacks),
// REPORT (the output generation together with the player's reported counts). No thread holds two
// of them at once, and no callback runs while one is held. Everything the snapshot and the
// real-time report calls read without a lock is an atomic.
#pragma once

#include "adapter_runtime.h"
#include "chunk_preparation.h"

#include <MarloLiveCore.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace live {

// Values guarded by the RUNTIME mutex.
struct RuntimeValues {
  std::string backend;
  std::string initial_chunk_mode;
  std::string chunk_mode;
  std::uint32_t last_adaptation_reason = LiveSessionAdaptationReasonNone;
  std::string last_adaptation_from;
  std::string last_adaptation_to;
  double last_adaptation_p99_ms = 0.0;
  double last_adaptation_budget_ms = 0.0;
  std::uint32_t warmup_ms = 0;
  double model_alignment_ms = 0.0;
};

inline constexpr std::uint64_t kPollSleepNs = 500'000;                  // no window ready
inline constexpr std::uint64_t kPreparationTimeoutNs = 10'000'000'000;  // request to ready
inline constexpr std::uint64_t kActivationTimeoutNs = 10'000'000'000;   // commit to ready output
inline constexpr std::size_t kAdapterMessageSize = 512;

// Starts the inference loop; the thread runs until `running` clears or a failure is latched.
void run_inference(LiveSession* session) noexcept;

// A new output generation: generation + 1, the native rate from the current model rate and the
// player's reports cleared, all under REPORT; then on_reset on the calling thread with no lock
// held. Native output always starts a generation at frame 0.
void begin_output_generation(LiveSession& session);

// Latches the session's one terminal failure; later latches are ignored.
void latch_failure(LiveSession& session, std::uint32_t phase, std::uint32_t trigger,
                   const char* code, const std::string& message);

}  // namespace live

struct LiveSession {
  ~LiveSession();

  // Immutable after creation.
  std::string model_path;
  std::string model_id;
  std::uint32_t separation_type = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 2;
  std::uint32_t render_quantum_frames = 0;
  LiveSessionStartupCalibration startup{};

  // Owned. The adapter and the chunk index belong to the inference thread once it runs.
  LiveCore* core = nullptr;
  LivePerformanceMonitor* monitor = nullptr;
  live::AdapterPtr adapter;
  std::uint32_t chunk_index = 0;
  live::PreparationWorkers preparations;

  // Inference loop buffers, sized once at creation from the initial window.
  std::uint32_t max_window_frames = 0;
  std::uint32_t native_capacity_frames = 0;
  std::vector<float> input_buffer;
  std::vector<float> output_buffer;

  std::thread inference_thread;
  std::atomic<bool> running{true};

  std::atomic<std::uint32_t> target_delay_frames{0};
  // Output rate of the current adapter. Kept here so that enabling native output never reads
  // an adapter the inference thread may be replacing.
  std::atomic<std::uint32_t> model_sample_rate{0};

  std::mutex runtime_mutex;
  live::RuntimeValues runtime;

  std::mutex state_mutex;
  std::string error_code;     // STATE
  std::string error_message;  // STATE
  std::atomic<std::uint32_t> failure_phase{0};
  std::atomic<std::uint32_t> failure_trigger{0};
  std::atomic<bool> should_stop{false};

  std::atomic<std::uint32_t> adapting{0};
  std::atomic<std::uint32_t> adaptation_count{0};
  std::atomic<std::uint32_t> consecutive_errors{0};
  std::atomic<std::uint32_t> capture_discontinuity{0};
  std::atomic<double> last_inference_ms{0.0};
  std::atomic<double> maximum_inference_ms{0.0};
  std::atomic<std::uint64_t> call_start_ns{0};  // 0 while no separator call runs
  std::atomic<std::uint64_t> inference_count{0};
  // Iterations that found no window; lets tests see the loop go idle after a window.
  std::atomic<std::uint64_t> idle_polls{0};

  std::atomic<bool> native_enabled{false};
  // REPORT: a report's generation check and its stores, a new generation's bump and clear, and
  // the inference thread's queued-frames count for a block are each one step under this lock,
  // so a report or a block of generation N never lands after N + 1 began. The values stay
  // atomics because the snapshot and the activation check read them without it.
  std::mutex report_mutex;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint32_t> native_sample_rate{0};
  std::atomic<std::uint64_t> reported_queued_frames{0};
  std::atomic<std::uint64_t> reported_rendered_frames{0};
  std::atomic<std::uint64_t> reported_missing_frames{0};
  std::atomic<std::uint64_t> last_render_time_ns{0};
  std::atomic<std::uint32_t> reported_running{0};
  std::atomic<float> peak{0.0f};
  std::atomic<std::uint64_t> render_heartbeats{0};

  std::mutex callback_mutex;
  LiveNativeStemOutputCallbacks callbacks{};  // CALLBACK
};
