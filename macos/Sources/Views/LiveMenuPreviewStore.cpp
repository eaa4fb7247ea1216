/*
 * Stands in for the store by logging each action in calls and editing one LiveMenuInputs value,
 * which the view reads again through inputs() when it refreshes. Replacing a whole value goes
 * through the observable's publish, while edits inside a value call announceChange and then write
 * in place. Actions with no published value to change only leave their line in calls.
 */
#include "Views/LiveMenuPreviewStore.h"

#include <charconv>

namespace marlo {

namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

// The shortest text that reads back as the same double ("0.25", "1").
std::string shortestDecimal(double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return std::string(buffer, result.ptr);
}

}  // namespace

// Unlike the actions, this adds no line to calls.
void LiveMenuPreviewStore::publish(const LiveMenuInputs& values) { observable_.publish(values_, values); }

void LiveMenuPreviewStore::setEnabledByUser(bool enabled) {
  calls.push_back("setEnabled(" + flag(enabled) + ",user_toggle)");
  // As the real store: while setup is incomplete an enable only presents setup and publishes
  // nothing.
  if (enabled && setupIncomplete) {
    // Leaves a second line in calls, after the setEnabled one. Turning Live off is not held back
    // by setup.
    presentLiveSetup();
    return;
  }
  // One announcement covers both writes below. The picker depends on the desired state and the
  // switch on isEnabled, so they change together; operationalState stays as published.
  observable_.announceChange();
  values_.desiredState.enabled = enabled;
  values_.isEnabled = enabled;
}

void LiveMenuPreviewStore::setSeparationType(LiveSeparationType type) {
  calls.push_back("setSeparationType(" + std::string(rawValue(type)) + ")");
  observable_.publish(values_.separationType, type);
}

void LiveMenuPreviewStore::setGain(double gain, LiveStem stem) {
  // Logged before the narrowing to float: 0.1 is recorded as 0.1, though the stored float widens
  // back to 0.10000000149011612.
  calls.push_back("setGain(" + shortestDecimal(gain) + "," + std::string(rawValue(stem)) + ")");
  observable_.announceChange();
  values_.mixerState.stems[stem].gain = static_cast<float>(gain);
}

void LiveMenuPreviewStore::toggleMute(LiveStem stem) {
  calls.push_back("toggleMute(" + std::string(rawValue(stem)) + ")");
  observable_.announceChange();
  // A stem without an entry gets a default one here, unmuted at 1.0, so its first toggle leaves it
  // muted at 1.0.
  auto& channel = values_.mixerState.stems[stem];
  channel.isMuted = !channel.isMuted;
}

void LiveMenuPreviewStore::toggleMasterMute() {
  calls.push_back("toggleMasterMute");
  observable_.announceChange();
  values_.mixerState.master.isMuted = !values_.mixerState.master.isMuted;
}

void LiveMenuPreviewStore::setPitchShiftSemitones(std::int64_t semitones) {
  calls.push_back("setPitchShiftSemitones(" + std::to_string(semitones) + ")");
  observable_.publish(values_.desiredState.pitchShiftSemitones, semitones);
}

void LiveMenuPreviewStore::setMixerState(const LiveMixerState& mixer) {
  // Only the master gain is logged, though the stems are replaced too. It is already a float, so
  // 0.1 appears here as 0.10000000149011612.
  calls.push_back("setMixerState(master=" + shortestDecimal(static_cast<double>(mixer.master.gain)) + ")");
  observable_.publish(values_.mixerState, mixer);
}

// Moving the view's master slider calls setMixerState, this, recordAnalyticsMixerState and
// submit(false), which leaves four lines in that order.
void LiveMenuPreviewStore::syncDesiredMixerState() { calls.push_back("syncDesiredMixerState"); }
void LiveMenuPreviewStore::recordAnalyticsMixerState() { calls.push_back("recordAnalyticsMixerState"); }
void LiveMenuPreviewStore::submit(bool immediate) { calls.push_back("submit(" + flag(immediate) + ")"); }
void LiveMenuPreviewStore::presentLiveSetup() { calls.push_back("presentLiveSetup"); }

void LiveMenuPreviewStore::setWaitingForSettingsReturn(bool waiting) {
  calls.push_back("setWaitingForSettingsReturn(" + flag(waiting) + ")");
  // A plain member outside the published values, so no announcement is made.
  waitingForSettingsReturn = waiting;
}

// The snapshot keeps its failure code, so the notice stays until other values are published.
void LiveMenuPreviewStore::requestRetry(const std::string& telemetryMessage, const std::string& telemetryOperation) {
  calls.push_back("requestRetry(" + telemetryMessage + "," + telemetryOperation + ")");
}

void LiveMenuPreviewStore::openSystemAudioSettings(bool allowsAutomaticRetry) {
  calls.push_back("openSystemAudioSettings(" + flag(allowsAutomaticRetry) + ")");
}

void LiveMenuPreviewStore::openExternalURL(const std::string& url, const std::string& operation) {
  calls.push_back("open " + url + " " + operation);
}

}  // namespace marlo
