// The fake_live_session_ flat functions and the process-wide FakeLiveCore.
#include "FakeLiveSession.h"

#include <chunk_modes.h>
#include <live_boundary.h>
#include <live_clock.h>

namespace fakelive {
namespace {

// The core's own rules, in its order.
void validate(const LiveSessionConfig* c) {
  // The null test comes first, so the later tests never dereference a null config. A mono or
  // multichannel config fails here because channels must equal 2, and a zero sample rate or render
  // quantum fails too.
  const bool complete = c != nullptr && c->model_id != nullptr && c->model_id[0] != '\0' &&
                        c->model_path != nullptr && c->model_path[0] != '\0' &&
                        c->separation_type <= LIVE_SEPARATION_TYPE_KARAOKE && c->sample_rate != 0 &&
                        c->channels == 2 && c->render_quantum_frames != 0;
  if (!complete) throw live::CoreError("Live session configuration is incomplete");
  const char* mode = c->initial_chunk_mode;
  // A null or empty mode passes. The session then starts in its own default, "chunk64X". A
  // non-empty name must be one that live::chunk_mode_index knows, since a negative index means no
  // match.
  if (mode != nullptr && mode[0] != '\0' && live::chunk_mode_index(mode) < 0)
    throw live::CoreError(std::string("Unknown initial chunk mode: ") + mode);
}

// Takes deep copies, so the record stays readable after the caller frees its strings. Null strings
// become empty ones, which matters because this runs before validate() has rejected them.
ReceivedConfig copyOf(const LiveSessionConfig& c) {
  auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
  return ReceivedConfig{text(c.model_id),         c.separation_type, text(c.model_path),
                        text(c.initial_chunk_mode), c.sample_rate,   c.channels,
                        c.render_quantum_frames};
}

// Turns the opaque handle back into the session behind it. Neither overload checks for null, so
// the flat functions test the handle first.
FakeLiveSession* fake(LiveSession* s) { return FakeLiveCore::from(s); }
// This overload casts the pointer directly, which holds only while a handle is the address of the
// FakeLiveSession itself.
const FakeLiveSession* fake(const LiveSession* s) {
  return reinterpret_cast<const FakeLiveSession*>(s);
}

// The flat functions call this before they look at their arguments, so a call with a null session
// is counted too.
FakeLiveCore& counted(Call call) {
  FakeLiveCore& core = FakeLiveCore::shared();
  core.count(call);
  return core;
}

}  // namespace

// A function-local static is built once, on first use, even when several threads arrive together.
FakeLiveCore& FakeLiveCore::shared() {
  static FakeLiveCore core;
  return core;
}

// Sessions that still exist stay in sessions_, and the two waiting counts are left alone because
// threads inside a destroy will still decrement them. The call counters are atomics cleared
// outside the lock, so a call running at the same time may be counted after the clear.
void FakeLiveCore::reset() {
  for (auto& c : calls_) c.store(0, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  scripted_.clear();
  defaultOutcome_ = CreationOutcome{};
  settings_ = SessionSettings{};
  configs_.clear();
  // Ending the hold here lets destroys that are already blocked finish, so a reset does not leave
  // them stuck.
  holdDestroys_ = false;
  destroyGate_.notify_all();
}

// Replaces what is left of an earlier script instead of appending to it.
void FakeLiveCore::scriptCreations(std::vector<CreationOutcome> outcomes) {
  std::lock_guard lock(mutex_);
  scripted_ = std::move(outcomes);
}

void FakeLiveCore::setDefaultCreation(CreationOutcome outcome) {
  std::lock_guard lock(mutex_);
  defaultOutcome_ = std::move(outcome);
}

// Creation reads the settings once per session, so a change here reaches sessions created later
// and not those already running.
void FakeLiveCore::setSessionSettings(SessionSettings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

SessionSettings FakeLiveCore::sessionSettings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void FakeLiveCore::holdDestroys() {
  std::lock_guard lock(mutex_);
  holdDestroys_ = true;
}

// destroyGate_ serves held destroys as well as the two waitFor methods, so notify_all is needed.
// Waking a single thread could pick one whose condition is still false.
void FakeLiveCore::releaseDestroys() {
  std::lock_guard lock(mutex_);
  holdDestroys_ = false;
  destroyGate_.notify_all();
}

std::size_t FakeLiveCore::destroysWaiting() const {
  std::lock_guard lock(mutex_);
  return destroysWaiting_;
}

// Returns true at once if a destroy is already held, and false if none arrives before the timeout.
// The wait gives up mutex_, which lets the destroying thread register itself.
bool FakeLiveCore::waitForHeldDestroy(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return destroyGate_.wait_for(lock, timeout, [&] { return destroysWaiting_ > 0; });
}

std::size_t FakeLiveCore::destroysAwaitingCallbacks() const {
  std::lock_guard lock(mutex_);
  return destroysAwaitingCallbacks_;
}

// Becomes true while a session destructor waits for a callback in flight. That is a later stage
// than a held destroy, which has not reached the destructor yet.
bool FakeLiveCore::waitForDestroyAwaitingCallbacks(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return destroyGate_.wait_for(lock, timeout, [&] { return destroysAwaitingCallbacks_ > 0; });
}

std::uint64_t FakeLiveCore::calls(Call call) const {
  return calls_[static_cast<std::size_t>(call)].load(std::memory_order_relaxed);
}

// The counters are read one by one, so the sum is exact only while no other thread is making
// calls.
std::uint64_t FakeLiveCore::totalCalls() const {
  std::uint64_t total = 0;
  for (const auto& c : calls_) total += c.load(std::memory_order_relaxed);
  return total;
}

std::vector<ReceivedConfig> FakeLiveCore::receivedConfigs() const {
  std::lock_guard lock(mutex_);
  return configs_;
}

std::size_t FakeLiveCore::liveSessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// Gives the newest session that still exists: after creating A and B and destroying B, it returns
// A. The pointer is borrowed and dangles once that session is destroyed.
FakeLiveSession* FakeLiveCore::lastSession() const {
  std::lock_guard lock(mutex_);
  return sessions_.empty() ? nullptr : sessions_.back();
}

void FakeLiveCore::count(Call call) {
  calls_[static_cast<std::size_t>(call)].fetch_add(1, std::memory_order_relaxed);
}

void FakeLiveCore::received(ReceivedConfig config) {
  std::lock_guard lock(mutex_);
  configs_.push_back(std::move(config));
}

// Scripted outcomes are used up from the front, then the default repeats. With two scripted
// outcomes, the third creation gets the default. A rejected config uses up none, because creation
// validates first.
CreationOutcome FakeLiveCore::nextOutcome() {
  std::lock_guard lock(mutex_);
  if (scripted_.empty()) return defaultOutcome_;
  CreationOutcome next = std::move(scripted_.front());
  scripted_.erase(scripted_.begin());
  return next;
}

void FakeLiveCore::added(FakeLiveSession* session) {
  std::lock_guard lock(mutex_);
  sessions_.push_back(session);
}

void FakeLiveCore::removed(FakeLiveSession* session) {
  std::lock_guard lock(mutex_);
  std::erase(sessions_, session);
}

// Called before the session leaves the list, so a held session can still be found through
// lastSession().
void FakeLiveCore::waitWhileDestroysHeld() {
  std::unique_lock lock(mutex_);
  if (!holdDestroys_) return;
  ++destroysWaiting_;
  // Wakes waitForHeldDestroy(), whose condition has just become true.
  destroyGate_.notify_all();
  // If the hold is released and set again before this thread wakes, the predicate is still false
  // and the wait goes on.
  destroyGate_.wait(lock, [&] { return !holdDestroys_; });
  --destroysWaiting_;
}

// The session destructor calls this with its own callbackMutex_ held, so the lock order is
// callbackMutex_ and then mutex_. Taking them the other way round elsewhere could deadlock. The
// end is not notified, since waiters look only for a count above zero.
void FakeLiveCore::awaitingCallbacks(bool begins) {
  std::lock_guard lock(mutex_);
  if (begins) {
    ++destroysAwaitingCallbacks_;
    destroyGate_.notify_all();
  } else {
    --destroysAwaitingCallbacks_;
  }
}

marlo::LiveSessionCalls fakeLiveSessionCalls() {
  // The entries are positional and must follow the member order of LiveSessionCalls. The compiler
  // does not catch every swap: destroy and notify_capture_discontinuity have the same signature.
  return marlo::LiveSessionCalls{
      &fake_live_session_create_calibrated,
      &fake_live_session_destroy,
      &fake_live_session_startup_calibration,
      &fake_live_session_inference_operation_state,
      &fake_live_session_capture_interleaved_at_time_ns,
      &fake_live_session_notify_capture_discontinuity,
      &fake_live_session_enable_native_stem_output,
      &fake_live_session_report_native_output_state,
      &fake_live_session_report_native_output_peak,
      &fake_live_session_report_native_output_render_time,
      &fake_live_session_native_render_heartbeat_count,
      &fake_live_session_native_output_peak,
      &fake_live_session_output_sample_rate,
      &fake_live_session_failure_trigger,
      &fake_live_session_snapshot,
  };
}

}  // namespace fakelive

using fakelive::Call;
using fakelive::counted;
using fakelive::fake;

LiveSession* fake_live_session_create_calibrated(const LiveSessionConfig* config, char* error,
                                                 size_t error_length) noexcept {
  fakelive::FakeLiveCore& core = counted(Call::createCalibrated);
  return live::at_boundary(error, error_length, "Unknown Live session initialization error",
                           static_cast<LiveSession*>(nullptr), [&]() -> LiveSession* {
                             // Recorded before validation, so rejected configs also show up in
                             // receivedConfigs(). A null config is counted as a call but leaves no
                             // record.
                             if (config != nullptr) core.received(fakelive::copyOf(*config));
                             fakelive::validate(config);
                             const fakelive::CreationOutcome outcome = core.nextOutcome();
                             // The delay comes before the failure test, so a scripted failure can
                             // be slow as well.
                             if (outcome.delayNs != 0) live::sleep_for_ns(outcome.delayNs);
                             if (outcome.failure) throw live::CoreError(*outcome.failure);
                             auto* session = new fakelive::FakeLiveSession(*config, core.sessionSettings(),
                                                                           outcome.nativeEnableFails);
                             // Registered before the handle is returned, so lastSession() already
                             // finds the session when the caller gets its handle.
                             core.added(session);
                             return session->handle();
                           });
}

void fake_live_session_destroy(LiveSession* session) noexcept {
  fakelive::FakeLiveCore& core = counted(Call::destroy);
  if (session == nullptr) return;
  core.waitWhileDestroysHeld();
  fakelive::FakeLiveSession* s = fake(session);
  // Taken off the list before deletion, so lastSession() stops handing out the session while its
  // destructor waits for callbacks.
  core.removed(s);
  delete s;
}

LiveSessionStartupCalibration fake_live_session_startup_calibration(const LiveSession* session) noexcept {
  counted(Call::startupCalibration);
  return session ? fake(session)->startupCalibration() : LiveSessionStartupCalibration{};
}

LiveInferenceOperationState fake_live_session_inference_operation_state(const LiveSession* session) noexcept {
  counted(Call::inferenceOperationState);
  return session ? fake(session)->inferenceOperationState() : LiveInferenceOperationState{};
}

uint64_t fake_live_session_capture_interleaved_at_time_ns(LiveSession* session, const float* interleaved,
                                                          uint32_t frames, uint64_t host_time_ns) noexcept {
  counted(Call::captureInterleavedAtTimeNs);
  // Zero is also what the first captured block of a session returns, so the result alone does not
  // reveal a null session.
  if (session == nullptr) return 0;
  try {
    return fake(session)->capture(interleaved, frames, host_time_ns);
  } catch (...) {
    return 0;  // out of memory for the pending frames: the block is lost
  }
}

void fake_live_session_notify_capture_discontinuity(LiveSession* session) noexcept {
  counted(Call::notifyCaptureDiscontinuity);
  if (session != nullptr) fake(session)->notifyCaptureDiscontinuity();
}

bool fake_live_session_enable_native_stem_output(LiveSession* session,
                                                 const LiveNativeStemOutputCallbacks* callbacks) noexcept {
  counted(Call::enableNativeStemOutput);
  // Both function pointers are required because the session calls them without a further check.
  // The context may be null and is passed through as it is.
  if (session == nullptr || callbacks == nullptr || callbacks->on_reset == nullptr ||
      callbacks->on_write == nullptr)
    return false;
  return fake(session)->enableNativeStemOutput(*callbacks);
}

void fake_live_session_report_native_output_state(LiveSession* session,
                                                  const LiveNativeOutputReport* report) noexcept {
  counted(Call::reportNativeOutputState);
  if (session == nullptr || report == nullptr) return;
  try {
    // Recording the report is the step that can throw, and it comes before the session's kept
    // values change. On failure those values stay as they were.
    fake(session)->reportState(*report);
  } catch (...) {
    // Out of memory for the record: the report still counts as received.
  }
}

void fake_live_session_report_native_output_peak(LiveSession* session, float peak) noexcept {
  counted(Call::reportNativeOutputPeak);
  if (session != nullptr) fake(session)->reportPeak(peak);
}

void fake_live_session_report_native_output_render_time(LiveSession* session, uint64_t host_time_ns) noexcept {
  counted(Call::reportNativeOutputRenderTime);
  if (session != nullptr) fake(session)->reportRenderTime(host_time_ns);
}

uint64_t fake_live_session_native_render_heartbeat_count(const LiveSession* session) noexcept {
  counted(Call::nativeRenderHeartbeatCount);
  return session ? fake(session)->heartbeatCount() : 0;
}

float fake_live_session_native_output_peak(const LiveSession* session) noexcept {
  counted(Call::nativeOutputPeak);
  return session ? fake(session)->peak() : 0.0f;
}

uint32_t fake_live_session_output_sample_rate(const LiveSession* session) noexcept {
  counted(Call::outputSampleRate);
  return session ? fake(session)->outputSampleRate() : 0;
}

LiveSessionFailureTrigger fake_live_session_failure_trigger(const LiveSession* session) noexcept {
  counted(Call::failureTrigger);
  return session ? fake(session)->failureTrigger() : 0;
}

LiveSessionSnapshot fake_live_session_snapshot(const LiveSession* session) noexcept {
  counted(Call::snapshot);
  if (session == nullptr) return LiveSessionSnapshot{};
  try {
    // The session runs the snapshot editor as its last step, so an exception from it discards the
    // whole snapshot.
    return fake(session)->snapshot();
  } catch (...) {
    return LiveSessionSnapshot{};  // a throwing snapshot editor
  }
}
