// A fake live session: the live_session_ interface without a model, for tests of the session
// bridge, the native stem output, capture, playback and the engine, and for headless runs.
//
// The fake_live_session_ functions have exactly the signatures of the core's live_session_
// functions (shared/include/MarloLiveCore.h); fakeLiveSessionCalls() is their table. They are
// thread-safe in the same way as the core's. What they do:
//
// Creation validates like the core ("Live session configuration is incomplete", "Unknown
// initial chunk mode: " + name) and then answers as scripted (CreationOutcome): a session, or a
// failure text in the error buffer, after an optional delay slept on the core's clock seam
// (live::sleep_for_ns). A created session accepts its initial chunk mode.
//
// Separation applies the development models' constant masks to the captured stereo frames, so
// gains can be checked by level: four stems give vocals 0.5, drums 0.25, bass 0.125, other
// 0.125; karaoke gives vocals 0.5, instrumental 0.5; the other slots are silent. Frames pass one
// to one (no resampling, no delay): output frame n of a generation is captured frame n after the
// generation began. The reported output rate is SessionSettings::outputSampleRate (0: the
// capture rate).
//
// Output. Enabling native output begins generation 1 (each further enable the next one) and
// calls on_reset on the enabling thread. Blocks are then written in capture order, each one
// push (WriterMode::onCapture, on the capturing thread) or each one window of
// writerWindowFrames (WriterMode::writerThread, on the fake's own thread, which polls by sleeping
// on the clock seam as the inference thread does). A capture discontinuity opens the next
// generation at the next block, which it drops; positions restart at 0 with every generation.
// Before native output is enabled, blocks are separated and thrown away. One-shot knobs make the
// next block leave a gap, overlap the previous one or restart at 0 within the same generation.
//
// Reports and the snapshot. Every native report is recorded in arrival order; the one of the
// current generation is kept as the core keeps it (generation checked and stored under one
// lock, a zero render time keeps the previous one) and so are the peak (finite, at least 0) and
// the render heartbeats. The snapshot is the core's own derivation (live::make_snapshot): the
// player's counts, activation_ready = queued >= ceil(target delay x output rate / capture rate),
// wet coverage and the latencies, over the settable SessionFields; a snapshot editor may then
// set any raw value.
//
// Destruction first waits while destroys are held (FakeLiveCore::holdDestroys), then waits for
// every callback in flight, stops the writer thread and frees the session; no callback runs
// after it returns, as with the core's join.
//
// Virtual time. Every wait of the fake goes through the core's clock seam (live::sleep_for_ns):
// with a live::TimeSourceClock on a dispatch::VirtualTimeDriver installed, the writer thread is
// one of the driver's sleepers and a creation delay ends when the driver reaches it. As with a
// real session, call the driver's release() before destroying a writer-thread session from the
// driving thread.
#pragma once

#include <MarloLiveCore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Audio/LiveSessionCalls.h"

LiveSession* fake_live_session_create_calibrated(const LiveSessionConfig* config, char* error,
                                                 size_t error_length) noexcept;
void fake_live_session_destroy(LiveSession* session) noexcept;
LiveSessionStartupCalibration fake_live_session_startup_calibration(const LiveSession* session) noexcept;
LiveInferenceOperationState fake_live_session_inference_operation_state(const LiveSession* session) noexcept;
uint64_t fake_live_session_capture_interleaved_at_time_ns(LiveSession* session, const float* interleaved,
                                                          uint32_t frames, uint64_t host_time_ns) noexcept;
void fake_live_session_notify_capture_discontinuity(LiveSession* session) noexcept;
bool fake_live_session_enable_native_stem_output(LiveSession* session,
                                                 const LiveNativeStemOutputCallbacks* callbacks) noexcept;
void fake_live_session_report_native_output_state(LiveSession* session,
                                                  const LiveNativeOutputReport* report) noexcept;
void fake_live_session_report_native_output_peak(LiveSession* session, float peak) noexcept;
void fake_live_session_report_native_output_render_time(LiveSession* session, uint64_t host_time_ns) noexcept;
uint64_t fake_live_session_native_render_heartbeat_count(const LiveSession* session) noexcept;
float fake_live_session_native_output_peak(const LiveSession* session) noexcept;
uint32_t fake_live_session_output_sample_rate(const LiveSession* session) noexcept;
LiveSessionFailureTrigger fake_live_session_failure_trigger(const LiveSession* session) noexcept;
LiveSessionSnapshot fake_live_session_snapshot(const LiveSession* session) noexcept;

namespace fakelive {

// The fake_live_session_ functions as a table.
marlo::LiveSessionCalls fakeLiveSessionCalls();

// Every flat call, for counting.
enum class Call {
  createCalibrated,
  destroy,
  startupCalibration,
  inferenceOperationState,
  captureInterleavedAtTimeNs,
  notifyCaptureDiscontinuity,
  enableNativeStemOutput,
  reportNativeOutputState,
  reportNativeOutputPeak,
  reportNativeOutputRenderTime,
  nativeRenderHeartbeatCount,
  nativeOutputPeak,
  outputSampleRate,
  failureTrigger,
  snapshot,
};
inline constexpr std::size_t kCallCount = static_cast<std::size_t>(Call::snapshot) + 1;

// How one creation answers (after the validation, which always comes first).
struct CreationOutcome {
  std::optional<std::string> failure;  // null session with this text in the error buffer
  std::uint64_t delayNs = 0;           // slept on the clock seam before answering
  bool nativeEnableFails = false;      // the session's enable_native_stem_output returns false
};

enum class WriterMode { onCapture, writerThread };

// What each created session starts with.
struct SessionSettings {
  std::uint32_t outputSampleRate = 0;  // 0: the capture rate
  std::uint32_t targetDelayFrames = 4410;
  double modelAlignmentMs = 0.0;
  WriterMode writer = WriterMode::onCapture;
  std::uint32_t writerWindowFrames = 1024;  // writerThread: frames per block (at least 1)
  std::uint64_t writerPollNs = 500'000;     // writerThread: sleep when no window is ready
  std::string backend = "Fake CPU";
  LiveSessionStartupCalibration startup{2, 8, 1, 1.0, 2.0, 0.05, 0.1};
};

// The settable part of a session's snapshot and its watchdog answers. Defaults are a healthy
// session; chunk-mode texts start as the accepted initial mode.
struct SessionFields {
  bool shouldStop = false;  // should_stop is 1 when this is set or failure is non-zero
  std::uint32_t failure = LiveSessionFailurePhaseNone;
  LiveSessionFailureTrigger failureTrigger = LiveSessionFailureTriggerNone;
  std::string errorCode;
  std::string error;
  std::string backend;
  std::string initialChunkMode;
  std::string chunkMode;
  std::string lastAdaptationFromChunkMode;
  std::string lastAdaptationToChunkMode;
  bool adapting = false;
  std::uint32_t compatibility = LiveSessionCompatible;
  std::uint32_t adaptationCount = 0;
  LiveSessionAdaptationReason lastAdaptationReason = LiveSessionAdaptationReasonNone;
  std::uint32_t consecutiveErrors = 0;
  std::uint32_t targetDelayFrames = 0;
  std::uint32_t warmupMs = 0;
  double modelAlignmentMs = 0.0;
  LivePerformanceSnapshot performance{};  // samples, p99 ms and utilisation, budget
  double inferenceMs = 0.0;
  double maximumInferenceMs = 0.0;
  double lastAdaptationInferenceP99Ms = 0.0;
  double lastAdaptationInferenceBudgetMs = 0.0;
  // The running-call watchdog: live_session_inference_operation_state answers
  // {inferenceActive, blocks separated so far, inferenceElapsedMs}.
  bool inferenceActive = false;
  double inferenceElapsedMs = 0.0;
};

// One native report as received, with the generation that was current when it arrived.
struct ReceivedReport {
  LiveNativeOutputReport report{};
  std::uint64_t currentGeneration = 0;
};

// A copy of the configuration a creation was given (texts copied; a null text is "").
struct ReceivedConfig {
  std::string modelId;
  std::uint32_t separationType = 0;
  std::string modelPath;
  std::string initialChunkMode;
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t renderQuantumFrames = 0;
};

class FakeLiveSession;

// The fake core as a whole: scripts creations, holds destroys, counts calls and knows the live
// sessions. One per process; every method is thread-safe.
class FakeLiveCore {
 public:
  static FakeLiveCore& shared();

  // Back to the defaults: counters and records cleared, scripts and settings dropped, destroys
  // released. Call it between tests, with no session alive.
  void reset();

  // Creations take the scripted outcomes in order, then the default one (a session).
  void scriptCreations(std::vector<CreationOutcome> outcomes);
  void setDefaultCreation(CreationOutcome outcome);
  void setSessionSettings(SessionSettings settings);
  SessionSettings sessionSettings() const;

  // While held, every destroy waits at its start until released. destroysWaiting() counts the
  // destroys waiting now; waitForHeldDestroy blocks until one is (false after the time-out).
  void holdDestroys();
  void releaseDestroys();
  std::size_t destroysWaiting() const;
  bool waitForHeldDestroy(std::chrono::milliseconds timeout) const;
  // Destroys now waiting for a callback in flight to return; waitForDestroyAwaitingCallbacks
  // blocks until one is (false after the time-out).
  std::size_t destroysAwaitingCallbacks() const;
  bool waitForDestroyAwaitingCallbacks(std::chrono::milliseconds timeout) const;

  std::uint64_t calls(Call call) const;
  std::uint64_t totalCalls() const;
  // Every configuration given to a create call that was not null, in order.
  std::vector<ReceivedConfig> receivedConfigs() const;

  std::size_t liveSessions() const;
  // The newest session not yet destroyed, or null.
  FakeLiveSession* lastSession() const;
  // The fake behind a handle its create returned.
  static FakeLiveSession* from(LiveSession* session) { return reinterpret_cast<FakeLiveSession*>(session); }

  // Used by the flat functions.
  void count(Call call);
  void received(ReceivedConfig config);
  CreationOutcome nextOutcome();
  void added(FakeLiveSession* session);
  void removed(FakeLiveSession* session);
  void waitWhileDestroysHeld();
  void awaitingCallbacks(bool begins);

 private:
  FakeLiveCore() = default;

  std::atomic<std::uint64_t> calls_[kCallCount]{};
  mutable std::mutex mutex_;
  mutable std::condition_variable destroyGate_;
  std::vector<CreationOutcome> scripted_;
  CreationOutcome defaultOutcome_;
  SessionSettings settings_;
  std::vector<ReceivedConfig> configs_;
  std::vector<FakeLiveSession*> sessions_;
  bool holdDestroys_ = false;
  std::size_t destroysWaiting_ = 0;
  std::size_t destroysAwaitingCallbacks_ = 0;
};

class FakeLiveSession {
 public:
  FakeLiveSession(const LiveSessionConfig& config, const SessionSettings& settings, bool nativeEnableFails);
  ~FakeLiveSession();  // the destroy path: stops the writer and waits for callbacks in flight
  FakeLiveSession(const FakeLiveSession&) = delete;
  FakeLiveSession& operator=(const FakeLiveSession&) = delete;

  LiveSession* handle() { return reinterpret_cast<LiveSession*>(this); }
  const ReceivedConfig& config() const { return config_; }
  const SessionSettings& settings() const { return settings_; }

  // Knobs for the next block written (one each, used up by that block).
  void gapNextWrite(std::uint32_t frames);
  void overlapNextWrite(std::uint32_t frames);
  void restartNextWriteAtZero();

  // Snapshot fields and watchdog answers.
  void update(const std::function<void(SessionFields&)>& change);
  SessionFields fields() const;
  // Applied last to every snapshot, for raw values the core never produces (null: none).
  void setSnapshotEditor(std::function<void(LiveSessionSnapshot&)> editor);

  // Records.
  std::vector<ReceivedReport> reports() const;
  // The kept report of the current generation, if one arrived since the generation began.
  std::optional<LiveNativeOutputReport> currentReport() const;
  std::uint64_t generation() const;
  std::uint64_t blocksWritten() const;
  std::uint64_t capturedFrames() const;
  std::uint64_t pendingInputFrames() const;
  // Writer thread: waits until every captured frame that makes a whole window has been handled
  // (false after the time-out). On capture, always true.
  bool waitUntilDrained(std::chrono::milliseconds timeout) const;

  // The flat interface.
  LiveSessionStartupCalibration startupCalibration() const { return settings_.startup; }
  LiveInferenceOperationState inferenceOperationState() const;
  std::uint64_t capture(const float* interleaved, std::uint32_t frames, std::uint64_t hostTimeNs);
  void notifyCaptureDiscontinuity();
  bool enableNativeStemOutput(const LiveNativeStemOutputCallbacks& callbacks);
  void reportState(const LiveNativeOutputReport& report);
  void reportPeak(float peak);
  void reportRenderTime(std::uint64_t hostTimeNs);
  std::uint64_t heartbeatCount() const { return heartbeats_.load(std::memory_order_relaxed); }
  float peak() const { return peak_.load(std::memory_order_relaxed); }
  std::uint32_t outputSampleRate() const;
  LiveSessionFailureTrigger failureTrigger() const;
  LiveSessionSnapshot snapshot() const;

 private:
  void runWriter();
  void separate(const float* interleaved, std::uint32_t frames);
  void beginGeneration();
  // The callbacks, counted as in flight until leaveCallback; nothing once destruction began.
  std::optional<LiveNativeStemOutputCallbacks> enterCallback();
  void leaveCallback();

  const ReceivedConfig config_;
  const SessionSettings settings_;
  const bool nativeEnableFails_;
  const std::uint32_t outputRate_;
  float masks_[LIVE_STEM_SLOT_COUNT] = {};

  // Session fields and knobs.
  mutable std::mutex mutex_;
  SessionFields fields_;
  std::function<void(LiveSessionSnapshot&)> editor_;
  std::optional<std::uint32_t> nextGap_;
  std::optional<std::uint32_t> nextOverlap_;
  bool nextRestart_ = false;

  // Native output: generation and the kept report under one lock, so a report of generation N
  // never lands after N + 1 began.
  mutable std::mutex reportMutex_;
  std::atomic<bool> nativeEnabled_{false};
  std::uint64_t generation_ = 0;
  LiveNativeOutputReport kept_{};
  bool haveKept_ = false;
  std::vector<ReceivedReport> reports_;
  std::atomic<float> peak_{0.0f};
  std::atomic<std::uint64_t> heartbeats_{0};

  // Callbacks, and the calls of them in flight (destroy waits for none).
  mutable std::mutex callbackMutex_;
  std::condition_variable callbacksIdle_;
  LiveNativeStemOutputCallbacks callbacks_{};
  bool closing_ = false;
  int inFlight_ = 0;

  // Separation state, owned by whichever thread writes blocks (one at a time).
  std::mutex separateMutex_;
  std::uint64_t position_ = 0;
  std::atomic<std::uint32_t> captureDiscontinuity_{0};
  std::vector<float> planes_;

  // Capture counters and, for the writer thread, the captured frames not yet separated.
  mutable std::mutex inputMutex_;
  mutable std::condition_variable inputChanged_;
  std::vector<float> pending_;
  bool writerBusy_ = false;
  std::uint64_t captured_ = 0;
  std::uint64_t lastCaptureTimeNs_ = 0;
  std::uint64_t windowFloats_ = 0;  // writerThread: floats per window
  std::atomic<std::uint64_t> blocks_{0};
  std::atomic<std::uint64_t> discontinuities_{0};
  std::atomic<std::uint32_t> lastWindowFrames_{0};

  std::atomic<bool> running_{true};
  std::unique_ptr<std::thread> writer_;
};

}  // namespace fakelive
