// Analytics sessions, the analytics-policy loop and the system-audio permission recovery.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <string>

#include "App/Store/LiveMenuStore.h"

namespace marlo {

namespace {

// Keeps at most one analytics session, held in analyticsSession_, and its presence is what the
// other steps test. A session begins at a start, a retry, or when collection turns on while Live
// is wanted; mixer changes and engine snapshots then feed it. A user stop, a failure or shutdown
// closes it with the tracker's summary, while losing consent drops it silently. The daily policy
// loop and the sharing switch meet in handleAnalyticsEnabledIfNeeded(), and the permission
// recovery ends in requestRetry(), which also submits to the engine.
constexpr auto kPolicyInterval = std::chrono::hours(24);
// Absorbs float noise: a move from 0.5 to 0.50005 is no change, one from 0.5 to 0.51 is.
constexpr float kGainChangeThreshold = 1e-4f;

std::string lowerCased(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::set<LiveStem> mutedStems(const LiveMixerState& mixer) {
  std::set<LiveStem> out;
  for (const auto& [stem, channel] : mixer.stems)
    if (channel.isMuted) out.insert(stem);
  return out;
}

// A stem missing from the map counts as 1.0, so absent on one side and 1.0 on the other is no
// change.
float gainOf(const LiveStemGains& gains, LiveStem stem) {
  const auto it = gains.find(stem);
  return it != gains.end() ? it->second : 1.0f;
}

// Brings a session's mix record up to date. Flags that become true stay true: a change undone
// later still counts.
void recordMix(LiveAnalyticsSessionMix& mix, const LiveMixerState& mixer, std::int64_t pitchShiftSemitones) {
  const LiveStemGains stemGains = mixer.stemGains();
  const std::set<LiveStem> muted = mutedStems(mixer);
  // The comparisons must come before the assignments below, which overwrite the values compared
  // with. Each call therefore measures against the previous call, not against the session's start.
  if (std::fabs(mixer.master.gain - mix.finalMasterGain) > kGainChangeThreshold ||
      mixer.master.isMuted != mix.finalMasterMuted)
    mix.didChangeMasterControl = true;
  for (const LiveStem stem : allCases<LiveStem>()) {
    // For example, a stem going from 1.0 to 0.4 differs by 0.6 and enters changedStemControls;
    // going back to 1.0 restores its final gain but leaves it in the set.
    const bool gainChanged = std::fabs(gainOf(stemGains, stem) - gainOf(mix.finalStemGains, stem)) > kGainChangeThreshold;
    if (gainChanged || muted.contains(stem) != mix.finalMutedStems.contains(stem)) mix.changedStemControls.insert(stem);
  }
  // The output always follows the system, so didChangeOutput never becomes true here.
  if (pitchShiftSemitones != mix.finalPitchShiftSemitones) mix.didChangePitchShift = true;
  mix.finalMasterGain = mixer.master.gain;
  mix.finalMasterMuted = mixer.master.isMuted;
  mix.finalStemGains = stemGains;
  mix.finalMutedStems = muted;
  mix.outputMode = kFollowSystemOutputMode;
  mix.finalPitchShiftSemitones = pitchShiftSemitones;
}

}  // namespace

foundation::WallTime LiveMenuStore::now() const {
  return (deps_.wallClock ? *deps_.wallClock : foundation::systemWallClock()).now();
}

bool LiveMenuStore::isCollectionEnabled() const { return analyticsSharingStore_->isCollectionEnabled(); }

void LiveMenuStore::capture(LiveAnalyticsEventName name, LiveAnalyticsProperties properties) const {
  if (deps_.analytics) deps_.analytics->capture({name, std::move(properties)});
}

void LiveMenuStore::installObservers() {
  // Views that watch only this store redraw when the consent store changes.
  analyticsSharingObservation_ = observable_.forwardChanges(analyticsSharingStore_->observable());
  notificationCenter_ = deps_.notificationCenter ? deps_.notificationCenter : &foundation::NotificationCenter::defaultCenter();
  // Delivered on the main executor, and weakly() turns a late delivery into nothing once the store
  // is gone.
  appActivationObservation_ = notificationCenter_->addObserver(
      foundation::kApplicationDidBecomeActiveNotification, nullptr, &main_,
      weakly([this](const foundation::Notification&) { handleAppActivation(); }));
}

void LiveMenuStore::startPolicyLoop() {
  const dispatch::TaskToken token;
  // The member and the loop share one token, so cancelling the member stops the loop at its next
  // check and cuts its sleep.
  analyticsPolicyTask_ = token;
  runPolicyLoop(token);
}

// Resolve (applying the answer is the consent store's work), follow the collection state, sleep
// a day, again. The day is counted on the main executor's continuous clock, so time the machine
// spends suspended counts: after a wake-up past the day the resolution comes within a minute.
void LiveMenuStore::runPolicyLoop(dispatch::TaskToken token) {
  if (token.isCancelled()) return;
  analyticsSharingStore_->resolvePolicy(weakly([this, token](std::optional<LiveAnalyticsPolicy>) {
    // Checked again because the token may have been cancelled while the policy was being resolved.
    if (token.isCancelled()) return;
    // The resolved policy itself is ignored; the consent store's state after applying it decides.
    if (isCollectionEnabled())
      handleAnalyticsEnabledIfNeeded();
    else
      analyticsSession_.reset();  // dropped without an event
    // Sleeping starts only after the answer, so two resolutions never overlap: an answer taking 10
    // seconds puts the next request 24 hours and 10 seconds after this one.
    dispatch::sleepContinuous(main_, token, kPolicyInterval, weakly([this, token](bool cancelled) {
                                if (!cancelled) runPolicyLoop(token);
                              }));
  }));
}

void LiveMenuStore::beginAnalyticsSession(LiveAnalyticsSessionStartReason reason) {
  if (shutdownBegun_ || !deps_.makeSessionTracker) return;
  const foundation::Uuid id = deps_.uuidSource ? deps_.uuidSource->next() : foundation::Uuid::random();
  LiveAnalyticsSessionStart start;
  start.sessionID = lowerCased(id.string());
  start.startedAt = now();
  start.modelID = desiredState_.modelID;
  // The mix starts from the values in force now, so a master already at 0.7 is the starting point
  // and not a change.
  start.mix.finalMasterGain = mixerState_.master.gain;
  start.mix.finalMasterMuted = mixerState_.master.isMuted;
  start.mix.finalStemGains = mixerState_.stemGains();
  start.mix.finalMutedStems = mutedStems(mixerState_);
  start.mix.finalPitchShiftSemitones = desiredState_.pitchShiftSemitones;
  start.startEvent = {LiveAnalyticsEventName::sessionStart,
                      {{"session_id", start.sessionID},
                       {"model_id", start.modelID},
                       {"output_mode", kFollowSystemOutputMode},
                       {"pitch_shift_semitones", desiredState_.pitchShiftSemitones},
                       {"start_reason", std::string(rawValue(reason))}}};
  // This moves `start` away, so the start event is read back from the tracker below.
  auto tracker = deps_.makeSessionTracker(std::move(start));
  if (!tracker) return;
  recordMix(tracker->mix(), mixerState_, desiredState_.pitchShiftSemitones);
  if (deps_.analytics) deps_.analytics->capture(tracker->startEvent());
  analyticsSession_ = std::move(tracker);
}

void LiveMenuStore::recordAnalyticsMixerState() {
  if (analyticsSession_) recordMix(analyticsSession_->mix(), mixerState_, desiredState_.pitchShiftSemitones);
}

void LiveMenuStore::endAnalyticsSessionByUser() {
  if (!analyticsSession_) return;
  // Read before finish() closes the session. Stopping while Live is still starting gives
  // "cancelled"; stopping after it was reached gives "user_stopped".
  const bool reachedLive = analyticsSession_->didReachLive();
  // Without a summary no event is sent, but the session is dropped all the same.
  if (auto summary = analyticsSession_->finish(snapshot_, now())) {
    summary->insert_or_assign("end_reason", reachedLive ? "user_stopped" : "cancelled");
    capture(LiveAnalyticsEventName::sessionEnd, std::move(*summary));
  }
  analyticsSession_.reset();
}

void LiveMenuStore::endAnalyticsSessionAtShutdown() {
  // A session already finished is left as it is; the summary describes the session as it ran,
  // before the engine stops.
  if (!analyticsSession_ || analyticsSession_->didFinish()) return;
  if (auto summary = analyticsSession_->finish(snapshot_, now())) {
    summary->insert_or_assign("end_reason", "quit");
    capture(LiveAnalyticsEventName::sessionEnd, std::move(*summary));
  }
  analyticsSession_.reset();
}

void LiveMenuStore::captureAnalytics(const LiveSnapshot& next) {
  if (!analyticsSession_) return;
  // Brings the mix up to date first, so that a summary made below includes the latest mixer
  // values.
  recordAnalyticsMixerState();
  // Handled before the failure branch, which drops the session.
  if (next.continuityEvent)
    if (auto event = analyticsSession_->observeContinuity(*next.continuityEvent, next))
      if (deps_.analytics) deps_.analytics->capture(*event);
  // Only off with a failure code is a failure; a plain off goes on to observe(). Dropping the
  // session here means a repeated failure snapshot sends no second event.
  if (next.phase == LivePhase::off && next.failureCode) {
    if (auto summary = analyticsSession_->finish(next, now())) {
      summary->insert_or_assign("failure_code", std::string(rawValue(*next.failureCode)));
      // The snapshot the store still holds: the phase before the failing one.
      summary->insert_or_assign("failure_stage", std::string(rawValue(snapshot_.phase)));
      capture(LiveAnalyticsEventName::sessionFail, std::move(*summary));
    }
    analyticsSession_.reset();
    return;
  }
  if (auto ready = analyticsSession_->observe(next, now()))
    if (deps_.analytics) deps_.analytics->capture(*ready);
}

void LiveMenuStore::handleAnalyticsEnabledIfNeeded() {
  if (!isCollectionEnabled()) return;
  if (desiredState_.enabled && !analyticsSession_) {
    beginAnalyticsSession(LiveAnalyticsSessionStartReason::analyticsEnabled);
    // Feeds in the snapshot already held, so a session begun while Live is running need not wait
    // for the engine's next one.
    captureAnalytics(snapshot_);
  }
}

void LiveMenuStore::setAnalyticsSharingEnabled(bool enabled) {
  assertMain();
  if (!enabled) analyticsSession_.reset();  // dropped without an event
  // Must precede handleAnalyticsEnabledIfNeeded(), which asks the store whether collection is on.
  analyticsSharingStore_->setSharingEnabled(enabled);
  if (enabled) handleAnalyticsEnabledIfNeeded();
}

void LiveMenuStore::requestRetry(const std::string& telemetryMessage, const std::string& telemetryOperation) {
  assertMain();
  breadcrumb(kTelemetryUserAction, telemetryMessage, {{"operation", telemetryOperation}});
  // Begun before the submission so that the session is there for the snapshots the retry brings.
  // An existing session is continued.
  if (isCollectionEnabled() && !analyticsSession_) beginAnalyticsSession(LiveAnalyticsSessionStartReason::retry);
  observable_.publish(didResetChunkLearningWhileLive_, false);
  // desiredState_ is written directly, so the change has to be announced by hand, and before the
  // write.
  observable_.announceChange();
  desiredState_.enabled = true;
  submit(true);
}

void LiveMenuStore::openSystemAudioSettings(bool allowsAutomaticRetry) {
  assertMain();
  // An empty failure code also differs from permission, so without a permission failure nothing is
  // opened.
  if (snapshot_.failureCode != LiveFailureCode::permission) return;
  // Set before opening, so that the flag is already there when the application becomes active
  // again; a failed open takes it back.
  if (allowsAutomaticRetry) recovery_.isWaitingForSettingsReturn = true;
  auto opened = weakly([this](bool ok) {
    if (!ok) recovery_.isWaitingForSettingsReturn = false;
  });
  if (!deps_.urlOpener) {
    // Posted rather than called, so the failure arrives after this method has returned.
    main_.post([opened]() mutable { opened(false); });
    return;
  }
  deps_.urlOpener->open(deps_.systemAudioSettingsURL, "open-system-audio-settings", opened);
}

void LiveMenuStore::handleAppActivation() {
  if (!recovery_.isWaitingForSettingsReturn) return;
  // Cleared before the retry, so one trip to the settings causes at most one automatic retry.
  recovery_.isWaitingForSettingsReturn = false;
  // The failure may have changed or gone since the pane was opened; only a permission failure
  // still showing is retried.
  if (snapshot_.failureCode == LiveFailureCode::permission)
    requestRetry("Live permission recovery retry requested", "retry-live-after-permission-settings");
}

}  // namespace marlo
