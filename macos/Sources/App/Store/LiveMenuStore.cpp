// State, actions and submission. Analytics, the policy loop and the permission recovery are in
// LiveMenuStoreAnalytics.cpp.
#include "App/Store/LiveMenuStore.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include "Models/LiveModelProfile.h"

namespace marlo {

namespace {

// The pause that merges quick gain changes: one at 0 ms and another at 10 ms lead to a single
// submission at 26 ms, because the second cancels the first and waits its own 16 ms.
constexpr auto kDebounce = std::chrono::milliseconds(16);

bool hasArgument(const std::vector<std::string>& arguments, std::string_view wanted) {
  return std::find(arguments.begin(), arguments.end(), wanted) != arguments.end();
}

}  // namespace

// Karaoke starts with the vocals silent and the instrumental at full gain; the other type takes
// the mixer's own defaults.
LiveMixerState LiveMenuStore::defaultMixer(LiveSeparationType type) {
  if (type == LiveSeparationType::karaoke) return LiveMixerState({{LiveStem::vocals, 0.0f}, {LiveStem::instrumental, 1.0f}});
  return LiveMixerState();
}

// Members initialise in declaration order, whatever the order of this list: observable_ needs
// main_ bound already, and `dependencies` has to be read before its contents move into deps_.
LiveMenuStore::LiveMenuStore(Dependencies dependencies)
    : main_(*dependencies.main), userDefaults_(*dependencies.userDefaults), observable_(main_), deps_(std::move(dependencies)) {
  assert(deps_.makeEngine);
  // 1. Initial values (the member initializers), the two default mixers, then the closures.
  mixerStates_ = {{LiveSeparationType::fourStems, defaultMixer(LiveSeparationType::fourStems)},
                  {LiveSeparationType::karaoke, defaultMixer(LiveSeparationType::karaoke)}};
  mixerState_ = mixerStates_[LiveSeparationType::fourStems];
  isLiveSetupIncomplete_ = std::move(deps_.isLiveSetupIncomplete);
  presentLiveSetup_ = std::move(deps_.presentLiveSetup);

  // 2-4. The chunk preferences (shared with the engine's thread), the key-shift provider and
  // the engine.
  chunkPreferencesRepository_ = std::make_shared<LiveChunkPreferencesRepository>(userDefaults_);
  // Without an available provider, setPitchShiftSemitones() turns every request into 0.
  isPitchShiftAvailable_ = deps_.pitchShiftProviderFactory && deps_.pitchShiftProviderFactory->isAvailable();
  engine_ = deps_.makeEngine(chunkPreferencesRepository_, deps_.pitchShiftProviderFactory);

  // 5. The stored chunk-mode selection.
  chunkSelection_ = chunkPreferencesRepository_->selection();

  // 6. The analytics consent store (it may start analytics from its own initializer).
  if (deps_.makeAnalyticsSharingStore)
    analyticsSharingStore_ = deps_.makeAnalyticsSharingStore(userDefaults_, deps_.analyticsPolicyLoader);
  // Covers both a missing factory and one that returned null, so that the pointer can be used
  // without a check elsewhere.
  if (!analyticsSharingStore_) analyticsSharingStore_ = std::make_unique<NullLiveAnalyticsSharingStore>(main_);

  // 7. The other repositories over the same user defaults.
  separationTypeRepository_.emplace(userDefaults_);
  mixerControlVisibilityRepository_.emplace(userDefaults_);
  mixerControlVisibility_ = mixerControlVisibilityRepository_->load();

  // 8-9. The stored separation type ("karaoke" exactly, else four stems), its default mixer
  // and profile.
  separationType_ = separationTypeRepository_->load();
  mixerState_ = defaultMixer(separationType_);
  mixerStates_[separationType_] = mixerState_;
  desiredState_.modelID = LiveModelProfile::defaultProfile(separationType_).id;
  // Files the mix under separationType_, so the type and its mixer have to be set before this
  // call.
  syncDesiredMixerState();

  // 10. A key of an earlier version.
  userDefaults_.remove(kLegacyOutputDeviceDefaultsKey);

  // 11. Consent-store changes and application activation.
  installObservers();

  // 12. "--model" chooses a profile for this run only.
  applyModelArgument();

  // 13. The snapshot subscription, before any apply below: its first snapshot is the engine's
  // current one.
  engine_->subscribe(weakly([this](const LiveSnapshot& next) { handleSnapshot(next); }), nullptr);

  // 14-16.
  refreshChunkPreferenceSummary();
  // Passes the same gate as a switch-on by hand: while setup is incomplete, it presents setup and
  // Live stays off.
  if (hasArgument(deps_.arguments, "--autostart")) setEnabled(true, LiveAnalyticsSessionStartReason::autostart);
  startPolicyLoop();
}

// Waiting tasks and observations are ended while the engine still exists, because the debounced
// callback calls into it; the engine is dropped last.
LiveMenuStore::~LiveMenuStore() {
  life_.reset();
  if (applyTask_) applyTask_->cancel();
  if (analyticsPolicyTask_) analyticsPolicyTask_->cancel();
  if (appActivationObservation_ != 0) notificationCenter_->removeObserver(appActivationObservation_);
  analyticsSharingObservation_.cancel();
  engine_.reset();
}

// With NDEBUG the assertion compiles away, so callers have to keep to the main thread themselves.
void LiveMenuStore::assertMain() const { assert(main_.isCurrent()); }

void LiveMenuStore::breadcrumb(const char* category, const std::string& message, LiveTelemetryData data) const {
  if (deps_.telemetry) deps_.telemetry->addBreadcrumb(category, message, data);
}

void LiveMenuStore::applyModelArgument() {
  const auto& args = deps_.arguments;
  const auto it = std::find(args.begin(), args.end(), "--model");
  // A trailing "--model" without a value changes nothing, and neither does an id that matches no
  // profile: the stored separation type stays in force.
  if (it == args.end() || std::next(it) == args.end()) return;
  const std::string& value = *std::next(it);
  // Exact, case-sensitive, in the built-in order ("medium" first).
  for (const LiveModelProfile& profile : LiveModelProfile::all()) {
    if (profile.id != value) continue;
    separationType_ = profile.separationType;
    mixerState_ = defaultMixer(separationType_);
    mixerStates_[separationType_] = mixerState_;
    // The profile brings its own separation type, which overrides the stored one without being
    // saved.
    desiredState_.modelID = profile.id;
    syncDesiredMixerState();
    return;
  }
}

// Publishes the mix alone; the type's remembered mix, the desired gains and the engine are not
// updated here.
void LiveMenuStore::setMixerState(LiveMixerState mixer) {
  assertMain();
  observable_.publish(mixerState_, std::move(mixer));
}

// Without a closure, setup counts as complete and nothing blocks a switch-on.
bool LiveMenuStore::isLiveSetupIncomplete() const { return isLiveSetupIncomplete_ ? isLiveSetupIncomplete_() : false; }

void LiveMenuStore::presentLiveSetup() const {
  if (presentLiveSetup_) presentLiveSetup_();
}

void LiveMenuStore::setIsLiveSetupIncomplete(std::function<bool()> closure) { isLiveSetupIncomplete_ = std::move(closure); }
void LiveMenuStore::setPresentLiveSetup(std::function<void()> closure) { presentLiveSetup_ = std::move(closure); }

// While the engine is stopping the switch reads off, even if the desired state says on.
bool LiveMenuStore::isEnabled() const { return desiredState_.enabled && snapshot_.phase != LivePhase::stopping; }

bool LiveMenuStore::canToggleLive() const { return snapshot_.phase != LivePhase::stopping; }

// Only the controls of the current separation type are looked at, so a control marked visible for
// the other type alone does not count.
bool LiveMenuStore::hasVisibleMixerControls() const {
  for (const MixerControl& control : MixerControl::controls(separationType_))
    if (mixerControlVisibility_.visibleControls.contains(control)) return true;
  return false;
}

void LiveMenuStore::setEnabled(bool enabled, LiveAnalyticsSessionStartReason startReason) {
  assertMain();
  // The gate holds back only a switch-on; switching off passes whatever the state of setup. A
  // refused switch-on leaves the desired state and the reset note as they were.
  if (enabled && isLiveSetupIncomplete()) {
    presentLiveSetup();
    return;
  }
  if (enabled) {
    // Only a change from off to on clears the reset note here; asking for on again while on keeps
    // it.
    if (!desiredState_.enabled) observable_.publish(didResetChunkLearningWhileLive_, false);
    if (isCollectionEnabled() && !analyticsSession_) beginAnalyticsSession(startReason);
  } else {
    observable_.publish(didResetChunkLearningWhileLive_, false);
    endAnalyticsSessionByUser();
  }
  breadcrumb(kTelemetryUserAction, enabled ? "Live requested on" : "Live requested off",
             {{"operation", enabled ? "enable-live" : "disable-live"}});
  // desiredState_ is changed in place and not through publish(), so the change is announced by
  // hand, before the write. The setters below do the same.
  observable_.announceChange();
  desiredState_.enabled = enabled;
  submit(true);
}

void LiveMenuStore::setGain(double gain, LiveStem stem) {
  assertMain();
  observable_.announceChange();
  const auto it = mixerState_.stems.find(stem);
  // The mute flag is carried over, so moving a muted stem's slider does not unmute it. A stem
  // without an entry counts as unmuted.
  const bool muted = it != mixerState_.stems.end() && it->second.isMuted;
  mixerState_.stems[stem] = MixerChannelState{static_cast<float>(gain), muted};
  syncDesiredMixerState();
  recordAnalyticsMixerState();
  // Debounced because a slider produces many values in a row; the mute buttons submit at once.
  submit(false);
}

void LiveMenuStore::toggleMute(LiveStem stem) {
  assertMain();
  observable_.announceChange();
  const auto it = mixerState_.stems.find(stem);
  // A stem without an entry counts as audible at full gain, so its first toggle stores it muted
  // with gain 1.0, ready for unmuting.
  if (it == mixerState_.stems.end())
    mixerState_.stems[stem] = MixerChannelState{1.0f, true};
  else
    it->second.isMuted = !it->second.isMuted;
  syncDesiredMixerState();
  recordAnalyticsMixerState();
  submit(true);
}

void LiveMenuStore::toggleMasterMute() {
  assertMain();
  // Reads the flag before the flip below, so the message names the outcome: a muted master is
  // logged as "Master unmuted".
  breadcrumb(kTelemetryUserAction, mixerState_.master.isMuted ? "Master unmuted" : "Master muted",
             {{"operation", "toggle-master-mute"}});
  observable_.announceChange();
  mixerState_.master.isMuted = !mixerState_.master.isMuted;
  syncDesiredMixerState();
  recordAnalyticsMixerState();
  submit(true);
}

// Carries the shown mix into the type's remembered mix and into the gains meant for the engine. A
// master at 0.8 that is muted sends 0.0 while mixerState_ keeps 0.8, so unmuting restores the old
// level.
void LiveMenuStore::syncDesiredMixerState() {
  mixerStates_[separationType_] = mixerState_;
  observable_.announceChange();
  desiredState_.masterGain = mixerState_.master.isMuted ? 0.0f : mixerState_.master.gain;
  desiredState_.gains = mixerState_.effectiveStemGains();
}

void LiveMenuStore::selectMixerFor(LiveSeparationType type) {
  const auto it = mixerStates_.find(type);
  observable_.publish(mixerState_, it != mixerStates_.end() ? it->second : defaultMixer(type));
}

void LiveMenuStore::setSeparationType(LiveSeparationType type) {
  assertMain();
  if (type == separationType_) return;
  // A desired state of off is not enough, since the engine may still be winding down after a
  // switch-off; the operational state has to be off or failed too. Otherwise the request is
  // dropped without a change.
  const auto state = operationalState().kind();
  if (desiredState_.enabled || (state != LiveOperationalState::Case::off && state != LiveOperationalState::Case::failed))
    return;
  // The old mix is filed while separationType_ still names its type; after the next line it would
  // land under the new one.
  mixerStates_[separationType_] = mixerState_;
  observable_.publish(separationType_, type);
  separationTypeRepository_->save(type);
  selectMixerFor(type);
  observable_.announceChange();
  desiredState_.modelID = LiveModelProfile::defaultProfile(type).id;
  // Has to follow selectMixerFor(): it writes mixerState_ under the new type, and would overwrite
  // that type's remembered mix with the old one if called earlier.
  syncDesiredMixerState();
  refreshChunkPreferenceSummary();
  breadcrumb(kTelemetryUserAction, "Separation Type changed",
             {{"operation", "change-separation-type"}, {"separation_type", std::string(rawValue(type))}});
  submit(true);
}

void LiveMenuStore::setPitchShiftSemitones(std::int64_t semitones) {
  assertMain();
  // 9 becomes 6 and -8 becomes -6. The comparison below uses the clamped value, so asking for 9
  // when the shift is already 6 submits nothing.
  const std::int64_t value = isPitchShiftAvailable_ ? std::clamp<std::int64_t>(semitones, -6, 6) : 0;
  if (value == desiredState_.pitchShiftSemitones) return;
  breadcrumb(kTelemetryUserAction, "Key shift changed", {{"operation", "change-key-shift"}, {"semitones", std::to_string(value)}});
  observable_.announceChange();
  desiredState_.pitchShiftSemitones = value;
  recordAnalyticsMixerState();
  submit(true);
}

void LiveMenuStore::setMixerControlVisible(bool visible, MixerControl control) {
  assertMain();
  // The edit is made on a copy, so a request that changes nothing is neither announced nor saved.
  MixerControlVisibility next = mixerControlVisibility_;
  if (visible)
    next.visibleControls.insert(control);
  else
    next.visibleControls.erase(control);
  if (next == mixerControlVisibility_) return;
  observable_.publish(mixerControlVisibility_, std::move(next));
  mixerControlVisibilityRepository_->save(mixerControlVisibility_);
}

void LiveMenuStore::setChunkSelection(LiveChunkSelection selection) {
  assertMain();
  if (selection == chunkSelection_) return;
  // Stored first, because the refresh below reads the selection back from the repository.
  chunkPreferencesRepository_->setSelection(selection);
  observable_.publish(chunkSelection_, selection);
  refreshChunkPreferenceSummary();
}

void LiveMenuStore::resetChunkLearning() {
  assertMain();
  // Each repository call takes its lock once and releases it; none is held across the other.
  if (!chunkPreferencesRepository_->hasLearning()) return;
  chunkPreferencesRepository_->resetLearning();
  // True only when the learning was reset with Live on; a reset while it is off clears the note.
  observable_.publish(didResetChunkLearningWhileLive_, isEnabled());
  refreshChunkPreferenceSummary();
}

void LiveMenuStore::refreshChunkPreferenceSummary() {
  // Read back from the repository, so the published selection and the one inside the summary
  // agree.
  observable_.publish(chunkSelection_, chunkPreferencesRepository_->selection());
  const bool hasLearning = chunkPreferencesRepository_->hasLearning();
  const LiveModelProfile& profile = LiveModelProfile::find(desiredState_.modelID);
  // The starting mode is resolved for the desired model, its generation and the capture rate, so
  // callers that change the model have to set modelID before refreshing.
  const LiveChunkStartResolution resolution =
      chunkPreferencesRepository_->resolve({profile.id, profile.generation, kLiveCaptureSampleRate});
  observable_.publish(chunkPreferenceSummary_,
                      LiveChunkPreferenceSummary{chunkSelection_, resolution.startingMode, resolution.source, hasLearning});
}

void LiveMenuStore::submit(bool immediate) {
  assertMain();
  // Once shutdown has begun, later changes still reach the published state but no longer the
  // engine.
  if (shutdownBegun_) return;
  DesiredLiveState copy = desiredState_;
  // The number of failures seen when the state was copied. It travels with the copy, so a delayed
  // submission carries the count from its making and not from its sending.
  const std::uint64_t failureToken = engineFailuresSeen_;
  // Each copy holds the whole desired state, so the newer one replaces a waiting one. A mute 5 ms
  // after a gain change cancels the waiting submission and sends both changes at once.
  if (applyTask_) applyTask_->cancel();
  const dispatch::TaskToken token;
  applyTask_ = token;
  if (immediate) {
    // Handed over now: it never waits, is never cancelled, and keeps its place in the order.
    engine_->apply(copy, failureToken, nullptr);
    return;
  }
  dispatch::sleep(main_, token, kDebounce,
                  weakly([this, copy = std::move(copy), failureToken](bool cancelled) {
                    if (cancelled) return;
                    engine_->apply(copy, failureToken, nullptr);
                  }));
}

void LiveMenuStore::handleSnapshot(const LiveSnapshot& next) {
  // Kept before publish() overwrites snapshot_; the comparison at the end needs the old phase and
  // chunk mode.
  const LivePhase previousPhase = snapshot_.phase;
  const std::optional<std::string> previousChunkMode = snapshot_.chunkMode;

  // Runs while snapshot_ still holds the previous snapshot.
  captureAnalytics(next);
  observable_.publish(snapshot_, next);

  if (next.phase == LivePhase::off && next.failureCode) {
    // Submissions made from here on carry the higher count: after a first failure they are sent
    // with 1, while earlier copies carry 0.
    ++engineFailuresSeen_;
    // A debounced submission still waiting was copied while Live was on; sent now it would
    // start Live again behind the switch that shows off. It only carried a mix: the next
    // switch-on sends the whole state.
    if (applyTask_) applyTask_->cancel();
    observable_.announceChange();
    // Not submitted, since the engine has already reported itself off; this only brings the switch
    // into line.
    desiredState_.enabled = false;
  }
  // Refreshes on entering the live phase and on a change of chunk mode within it; repeated live
  // snapshots with the same mode cost no repository calls.
  if (next.phase == LivePhase::live && (previousPhase != LivePhase::live || previousChunkMode != next.chunkMode))
    refreshChunkPreferenceSummary();
}

void LiveMenuStore::shutdown(std::function<void()> done) {
  assertMain();
  // Set first, so that nothing the steps below set off can submit a new state.
  shutdownBegun_ = true;
  breadcrumb(kTelemetryAppLifecycle, "Graceful shutdown started", {{"operation", "shutdown"}});
  endAnalyticsSessionAtShutdown();
  if (applyTask_) applyTask_->cancel();
  if (analyticsPolicyTask_) analyticsPolicyTask_->cancel();
  // Unsubscribed before the engine shuts down, so its closing phases are not taken for changes to
  // handle. `done` goes to the engine and is not called here.
  engine_->unsubscribe();
  engine_->shutdown(std::move(done));
}

}  // namespace marlo
