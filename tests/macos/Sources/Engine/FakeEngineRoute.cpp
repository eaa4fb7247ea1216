/*
 * Plays the audio route for engine tests: it logs the engine's commands and answers queries from
 * knobs that a test can change at any time. The sessions passed to startCapture and
 * rebuildPlayback are held as shared references, and many answers depend on whether one is held.
 * One mutex guards this state, but arbitration completions and change handlers run after it is
 * released, so they can call back into the route. A failure queued for a step is thrown by the
 * next call of that step, after the call has been logged.
 */
#include "FakeEngineRoute.h"

#include <algorithm>

#include "Engine/LiveSessionHandle.h"

namespace marlo::fakes {

namespace {
const char* stepName(FakeEngineRoute::Step step) {
  switch (step) {
    case FakeEngineRoute::Step::acquireMute: return "acquireMute";
    case FakeEngineRoute::Step::startCapture: return "startCapture";
    case FakeEngineRoute::Step::stopCapture: return "stopCapture";
    case FakeEngineRoute::Step::startMonitoring: return "startMonitoring";
    case FakeEngineRoute::Step::rebuildPlayback: return "rebuildPlayback";
    case FakeEngineRoute::Step::stop: return "stop";
  }
  // Reached by a value that none of the cases names.
  return "?";
}
}  // namespace

FakeEngineRoute::FakeEngineRoute(const dispatch::Clock& clock) : FakeEngineRoute(clock, Knobs{}) {}

FakeEngineRoute::FakeEngineRoute(const dispatch::Clock& clock, Knobs knobs) : clock_(clock), knobs_(std::move(knobs)) {}

FakeEngineRoute::~FakeEngineRoute() = default;

// The edit runs under the mutex, so several knobs change as one step for the engine's thread. It
// should touch only the knobs it is given, because the route's methods take the same mutex.
void FakeEngineRoute::change(const std::function<void(Knobs&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(knobs_);
}

FakeEngineRoute::Knobs FakeEngineRoute::knobs() const {
  std::lock_guard lock(mutex_);
  return knobs_;
}

void FakeEngineRoute::failNext(Step step, LiveError error) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(step, std::move(error));
}

// Runs the oldest held completion and returns false if there is none. The job is moved out under
// the lock but called after it, since a completion may well call markRoutingArbitrationActive,
// which locks again.
bool FakeEngineRoute::completeArbitration() {
  dispatch::Job job;
  {
    std::lock_guard lock(mutex_);
    if (heldArbitrations_.empty()) return false;
    job = std::move(heldArbitrations_.front());
    heldArbitrations_.erase(heldArbitrations_.begin());
  }
  job();
  return true;
}

std::size_t FakeEngineRoute::heldArbitrations() const {
  std::lock_guard lock(mutex_);
  return heldArbitrations_.size();
}

bool FakeEngineRoute::render(std::uint64_t hostNs) {
  std::lock_guard lock(mutex_);
  if (!graphSession_) return false;
  // A time of 0 means now on the route's clock.
  renderLocked(hostNs == 0 ? clock_.hostNowNs() : hostNs);
  return true;
}

bool FakeEngineRoute::emit(const MacSystemAudioRouteChange& change) {
  // Holding a shared reference keeps the handler alive during its call, even if the handler itself
  // or another thread stops or replaces the monitoring meanwhile.
  std::shared_ptr<ChangeHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) return false;
  (*handler)(change);
  return true;
}

// Clears only the tap id, without a log entry; the capture session stays. The next acquireMute
// assigns an id again.
void FakeEngineRoute::loseTap() {
  std::lock_guard lock(mutex_);
  tapID_ = 0;
}

void FakeEngineRoute::setArbitrationActive(bool active) {
  std::lock_guard lock(mutex_);
  arbitrationActive_ = active;
}

std::vector<std::string> FakeEngineRoute::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeEngineRoute::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

LiveEngineMix FakeEngineRoute::mix() const {
  std::lock_guard lock(mutex_);
  return mix_;
}

// Counts the places that hold a session, 0 to 2, not the pointer's use count: one session in both
// capture and graph counts as 2.
long FakeEngineRoute::sessionReferencesHeld() const {
  std::lock_guard lock(mutex_);
  return (captureSession_ ? 1 : 0) + (graphSession_ ? 1 : 0);
}

bool FakeEngineRoute::monitoring() const {
  std::lock_guard lock(mutex_);
  return handler_ != nullptr;
}

// Takes no lock itself; the caller must hold the mutex.
void FakeEngineRoute::record(std::string call) const { calls_.push_back(std::move(call)); }

// Needs the mutex held. It takes the first queued failure for this step and leaves those for other
// steps, so two failures queued for startCapture hit its next two calls. The entry is erased
// before the throw, and the log then reads "startCapture", "startCapture failed".
void FakeEngineRoute::throwIfScripted(Step step) {
  const auto it = std::find_if(failures_.begin(), failures_.end(), [step](const auto& f) { return f.first == step; });
  if (it == failures_.end()) return;
  LiveError error = std::move(it->second);
  failures_.erase(it);
  record(std::string(stepName(step)) + " failed");
  throw error;
}

// The caller must hold the mutex and have checked that a graph session is set, because the pointer
// is used without a test.
void FakeEngineRoute::renderLocked(std::uint64_t hostNs) const {
  graphSession_->calls().reportNativeOutputRenderTime(graphSession_->raw(), hostNs);
}

bool FakeEngineRoute::routingArbitrationActive() const {
  std::lock_guard lock(mutex_);
  return arbitrationActive_;
}

void FakeEngineRoute::beginRoutingArbitration(dispatch::Job completion) {
  {
    std::lock_guard lock(mutex_);
    record("beginArbitration");
    // A held completion waits for completeArbitration. Either way the arbitration is not active
    // yet; that takes a call to markRoutingArbitrationActive.
    if (knobs_.holdArbitration) {
      heldArbitrations_.push_back(std::move(completion));
      return;
    }
  }
  completion();  // the platform's arbiter completes at once here
}

void FakeEngineRoute::markRoutingArbitrationActive() {
  std::lock_guard lock(mutex_);
  record("markArbitration");
  arbitrationActive_ = true;
}

// Like the system route: only an active arbitration is left here, so a stale begin left through
// this call instead of the one below goes unrecorded.
void FakeEngineRoute::leaveRoutingArbitration() {
  std::lock_guard lock(mutex_);
  if (!arbitrationActive_) return;
  record("leaveArbitration");
  arbitrationActive_ = false;
}

// Logs the same name as the call above, but whether or not the arbitration is active, and leaves
// the active flag as it is.
void FakeEngineRoute::leaveUnmarkedRoutingArbitration() {
  std::lock_guard lock(mutex_);
  record("leaveArbitration");
}

OutputDeviceDescriptor FakeEngineRoute::defaultOutputDevice() {
  std::lock_guard lock(mutex_);
  record("defaultOutputDevice");
  // Unlike a failure from failNext, this error is thrown on each call until the knob is cleared.
  if (knobs_.deviceError) throw *knobs_.deviceError;
  return knobs_.device;
}

void FakeEngineRoute::acquireMute() {
  std::lock_guard lock(mutex_);
  record("acquireMute");
  throwIfScripted(Step::acquireMute);
  // A tap that is already held keeps its id, so acquiring twice does not change it.
  if (tapID_ == 0) tapID_ = knobs_.tapOnAcquire;
}

std::uint32_t FakeEngineRoute::tapID() const {
  std::lock_guard lock(mutex_);
  return tapID_;
}

void FakeEngineRoute::startCapture(const std::shared_ptr<LiveSessionHandle>& session) {
  std::lock_guard lock(mutex_);
  record("startCapture");
  // The throw comes before the assignment, so a failed start leaves the session of an earlier
  // capture in place.
  throwIfScripted(Step::startCapture);
  captureSession_ = session;
}

void FakeEngineRoute::stopCapture() {
  std::lock_guard lock(mutex_);
  record("stopCapture");
  // Released before the scripted failure, so even a stop that throws lets go of the session.
  captureSession_.reset();
  throwIfScripted(Step::stopCapture);
}

bool FakeEngineRoute::hasRecentSourceSignal(std::uint64_t nowNs, std::uint64_t maximumAgeNs) const {
  std::lock_guard lock(mutex_);
  // With sourcePlaying set, the times are ignored and a running capture is enough.
  if (knobs_.sourcePlaying) return captureSession_ != nullptr;
  const std::uint64_t last = knobs_.lastSourceSignalNs;
  // Testing last <= nowNs first keeps the unsigned subtraction from wrapping. With now at 5 s and
  // an age of 1 s, a signal at exactly 4 s still counts.
  return captureSession_ && last != 0 && last <= nowNs && nowNs - last <= maximumAgeNs;
}

void FakeEngineRoute::startMonitoring(const OutputDeviceDescriptor& device, ChangeHandler onChange) {
  std::lock_guard lock(mutex_);
  record("startMonitoring " + std::to_string(device.id));
  // If this throws, the earlier handler stays and emit still reaches it.
  throwIfScripted(Step::startMonitoring);
  handler_ = std::make_shared<ChangeHandler>(std::move(onChange));
}

void FakeEngineRoute::stopMonitoring() {
  std::lock_guard lock(mutex_);
  record("stopMonitoring");
  handler_.reset();
}

void FakeEngineRoute::rebuildPlayback(const std::shared_ptr<LiveSessionHandle>& session,
                                      const OutputDeviceDescriptor& device) {
  std::lock_guard lock(mutex_);
  record("rebuildPlayback " + std::to_string(device.id));
  // The old graph and its playback state go before the scripted failure, so after a failed rebuild
  // hasPlayback() is false.
  graphSession_.reset();
  playback_ = {};
  throwIfScripted(Step::rebuildPlayback);
  graphSession_ = session;
  // Reports this many render times at once, as if the new graph had already begun to render.
  for (std::uint64_t i = 0; i < knobs_.heartbeatsOnRebuild; ++i) renderLocked(clock_.hostNowNs());
}

void FakeEngineRoute::setMix(const LiveEngineMix& mix, double rampMilliseconds) {
  std::lock_guard lock(mutex_);
  // The ramp is kept only in the log, cut to whole milliseconds: 12.7 is logged as "setMix 12".
  record("setMix " + std::to_string(static_cast<int>(rampMilliseconds)));
  mix_ = mix;
}

bool FakeEngineRoute::hasPlayback() const {
  std::lock_guard lock(mutex_);
  return graphSession_ != nullptr;
}

LivePlaybackState FakeEngineRoute::playbackState() const {
  std::lock_guard lock(mutex_);
  return playback_;
}

bool FakeEngineRoute::activatePlayback() {
  std::lock_guard lock(mutex_);
  record("activate");
  if (!graphSession_ || !knobs_.activationStarts) return false;
  // The epoch rises with each successful activation and is not reset by a stop, so a restart can
  // be told from the playback before it.
  playback_ = {true, ++epochs_, clock_.hostNowNs()};
  return true;
}

void FakeEngineRoute::stopPlayback() {
  std::lock_guard lock(mutex_);
  record("stopPlayback");
  playback_ = {};
}

void FakeEngineRoute::discardPlayback() {
  std::lock_guard lock(mutex_);
  record("discardPlayback");
  playback_ = {};
  graphSession_.reset();
}

std::optional<std::string> FakeEngineRoute::configuredPitchShiftProvider() const {
  std::lock_guard lock(mutex_);
  return graphSession_ ? knobs_.pitchShiftProvider : std::nullopt;
}

double FakeEngineRoute::configuredPitchShiftLatencyMs() const {
  std::lock_guard lock(mutex_);
  return graphSession_ ? knobs_.pitchShiftLatencyMs : 0.0;
}

double FakeEngineRoute::outputPresentationLatencySeconds() const {
  std::lock_guard lock(mutex_);
  return graphSession_ ? knobs_.presentationLatencySeconds : 0.0;
}

bool FakeEngineRoute::isOutputStarved() const {
  std::lock_guard lock(mutex_);
  // This query also drives rendering: while the rendering knob is set, each call reports a fresh
  // render time to the session. An engine that polls it sees a live output without a render
  // thread.
  if (knobs_.rendering && graphSession_) renderLocked(clock_.hostNowNs());
  return graphSession_ && playback_.playerStarted && knobs_.outputStarved;
}

// Does not depend on a graph, unlike the frame counts below.
std::optional<double> FakeEngineRoute::outputPeakDBFS() const {
  std::lock_guard lock(mutex_);
  return knobs_.outputPeakDBFS;
}

std::uint64_t FakeEngineRoute::retainedFrames() const {
  std::lock_guard lock(mutex_);
  return graphSession_ ? knobs_.retainedFrames : 0;
}

std::uint64_t FakeEngineRoute::scheduledFrames() const {
  std::lock_guard lock(mutex_);
  return graphSession_ ? knobs_.scheduledFrames : 0;
}

void FakeEngineRoute::stop() {
  std::lock_guard lock(mutex_);
  record("stop");
  // All of this is cleared before the scripted failure, so a stop that throws has still released
  // the sessions and the tap. The change handler and the active arbitration are left alone; they
  // end through stopMonitoring and leaveRoutingArbitration.
  playback_ = {};
  graphSession_.reset();
  captureSession_.reset();
  tapID_ = 0;
  throwIfScripted(Step::stop);
}

}  // namespace marlo::fakes
