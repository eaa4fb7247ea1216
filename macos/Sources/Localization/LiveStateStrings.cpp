// The texts of the engine's state values: which key each case looks up.
#include "Localization/LiveStrings.h"

namespace marlo {

namespace {

// The hop between inference chunks of each mode, in LiveChunkMode order.
constexpr std::array<double, caseCount<LiveChunkMode>> kChunkHopMilliseconds = {46, 92, 185, 375, 750, 1500, 3000};

}  // namespace

// Looks only at kind(): the activity a live state may also carry is left to headerStatus(). A
// failed state reads as phaseNeedsAttention; the cause has its own text, through the
// LiveFailureCode overload.
LiveStringKey liveStringKey(LiveOperationalState state) {
  using C = LiveOperationalState::Case;
  // No default label here or in the overloads below, so a compiler that checks enum switches can
  // report a case added without a key.
  switch (state.kind()) {
    case C::live: return LiveStringKey::phaseLive;
    case C::off: return LiveStringKey::phaseOff;
    case C::starting: return LiveStringKey::phaseStarting;
    case C::recovering: return LiveStringKey::phaseRecovering;
    case C::stopping: return LiveStringKey::phaseStopping;
    case C::failed: return LiveStringKey::phaseNeedsAttention;
  }
  // Reached only by a value outside the named cases; without a return here, such a value would run
  // off the end of the function, which is undefined behaviour.
  return LiveStringKey::phaseOff;
}

// Rendering has no text of its own: nullopt tells headerStatus() to show the phase instead, so it
// is a normal result, not an error.
std::optional<LiveStringKey> liveStringKey(LiveActivity activity) {
  switch (activity) {
    case LiveActivity::waitingForAudio: return LiveStringKey::statusWaitingForAudio;
    case LiveActivity::startingAudio: return LiveStringKey::statusStartingAudio;
    case LiveActivity::rendering: return std::nullopt;
  }
  return std::nullopt;
}

LiveStringKey liveStringKey(LiveSeparationType type) {
  switch (type) {
    case LiveSeparationType::fourStems: return LiveStringKey::separationTypeFourStems;
    case LiveSeparationType::karaoke: return LiveStringKey::separationTypeKaraoke;
  }
  return LiveStringKey::separationTypeFourStems;
}

// The table key is chosen case by case, not built from the code's raw value, and the two differ:
// permission is "permission_denied" as a raw value but looks up "failure.permission".
LiveStringKey liveStringKey(LiveFailureCode code) {
  switch (code) {
    case LiveFailureCode::performanceIncompatible: return LiveStringKey::failurePerformanceIncompatible;
    case LiveFailureCode::inference: return LiveStringKey::failureInference;
    case LiveFailureCode::permission: return LiveStringKey::failurePermission;
    case LiveFailureCode::audioRoute: return LiveStringKey::failureAudioRoute;
    case LiveFailureCode::model: return LiveStringKey::failureModel;
    case LiveFailureCode::audioRestoration: return LiveStringKey::failureAudioRestoration;
    case LiveFailureCode::unknown: return LiveStringKey::failureUnknown;
  }
  return LiveStringKey::failureUnknown;
}

LiveStringKey liveStringKey(LiveOperationalRecoveryAction action) {
  switch (action) {
    case LiveOperationalRecoveryAction::retry: return LiveStringKey::actionTryAgain;
    case LiveOperationalRecoveryAction::openSystemAudioSettings: return LiveStringKey::actionOpenSystemSettings;
    case LiveOperationalRecoveryAction::openSoundSettings: return LiveStringKey::actionOpenSoundSettings;
    case LiveOperationalRecoveryAction::downloadLatestVersion: return LiveStringKey::actionDownloadLatestVersion;
  }
  return LiveStringKey::actionTryAgain;
}

LiveStringKey liveStringKey(LiveStem stem) {
  switch (stem) {
    case LiveStem::vocals: return LiveStringKey::mixerVocals;
    case LiveStem::drums: return LiveStringKey::mixerDrums;
    case LiveStem::bass: return LiveStringKey::mixerBass;
    case LiveStem::instrumental: return LiveStringKey::mixerInstrumental;
    case LiveStem::other: return LiveStringKey::mixerOther;
  }
  return LiveStringKey::mixerOther;
}

LiveStringKey liveStringKey(LiveChunkStartSource source) {
  switch (source) {
    case LiveChunkStartSource::default_: return LiveStringKey::settingsPerformanceSourceDefault;
    case LiveChunkStartSource::learned: return LiveStringKey::settingsPerformanceSourceLearned;
    case LiveChunkStartSource::manual: return LiveStringKey::settingsPerformanceSourceManual;
  }
  return LiveStringKey::settingsPerformanceSourceDefault;
}

// Returns keys that take no arguments, as chunkAdaptationReason() passes none. The performance
// text with figures, developerReasonPerformanceDetail, needs two and so is not a result here.
LiveStringKey liveStringKey(LiveChunkAdaptationReason reason) {
  switch (reason) {
    case LiveChunkAdaptationReason::performance: return LiveStringKey::developerReasonPerformance;
    case LiveChunkAdaptationReason::inferenceErrors: return LiveStringKey::developerReasonInferenceErrors;
    case LiveChunkAdaptationReason::missingOutput: return LiveStringKey::developerReasonMissingOutput;
  }
  return LiveStringKey::developerReasonPerformance;
}

// Indexes by the mode's place in its enum table, so a reordered or added mode needs the same
// change in kChunkHopMilliseconds. The array's length follows the case count, and a value left off
// its end would silently become 0.
double chunkHopMilliseconds(LiveChunkMode mode) { return kChunkHopMilliseconds[position(mode)]; }

std::string LiveStrings::phase(LiveOperationalState state) const { return text(liveStringKey(state)); }

std::string LiveStrings::headerStatus(LiveOperationalState state) const {
  // Both tests matter: an activity replaces the phase only while live. Live and waiting for audio
  // gives the waiting text; live and rendering gets nullopt from activity() and falls through to
  // the phase text.
  if (const auto current = state.activity(); state.kind() == LiveOperationalState::Case::live && current) {
    if (auto status = activity(*current)) return *std::move(status);
  }
  return phase(state);
}

std::optional<std::string> LiveStrings::activity(LiveActivity value) const {
  const auto key = liveStringKey(value);
  if (!key) return std::nullopt;
  return text(*key);
}

std::string LiveStrings::separationTypeName(LiveSeparationType type) const { return text(liveStringKey(type)); }

std::string LiveStrings::failure(LiveFailureCode code) const { return text(liveStringKey(code)); }

std::string LiveStrings::operationalAction(LiveOperationalRecoveryAction action) const {
  return text(liveStringKey(action));
}

std::string LiveStrings::stemName(LiveStem stem) const { return text(liveStringKey(stem)); }

// The hop is what gets printed: 750 gives "750 ms", 1500 gives "1.5 s" and 3000 gives "3.0 s". No
// hop lies just under 1000, so rounding cannot produce "1000 ms".
std::string LiveStrings::chunkDuration(LiveChunkMode mode) const {
  const double ms = chunkHopMilliseconds(mode);
  // "%.0f ms" below a second, "%.1f s" from a second on.
  return ms < 1000 ? decimal(ms, 0) + " ms" : decimal(ms / 1000, 1) + " s";
}

std::string LiveStrings::chunkSelectionLabel(const LiveChunkSelection& selection) const {
  // The option's signature is "@", hence exactly one text argument, the finished duration with its
  // unit. Without a manual mode the choice is automatic, whose text takes none.
  if (const auto mode = selection.manualMode())
    return text(LiveStringKey::settingsPerformanceChunkOption, {chunkDuration(*mode)});
  return text(LiveStringKey::settingsPerformanceAutomatic);
}

std::string LiveStrings::chunkSource(LiveChunkStartSource source) const { return text(liveStringKey(source)); }

std::string LiveStrings::chunkAdaptationReason(LiveChunkAdaptationReason reason) const {
  return text(liveStringKey(reason));
}

}  // namespace marlo
