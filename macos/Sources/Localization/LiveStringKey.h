// Every key the interface looks up in the "Localizable" string tables, with the arguments each
// one is formatted with. This list is the one source for the key enumeration, the look-ups and
// the table lint, so a key added here is checked in every language at once.
//
// Argument signatures: one character per argument, in the order callers pass them:
//   '@' a text, 'u' an unsigned 32-bit integer; "" means the text is shown as looked up,
//   never formatted.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace marlo {

// X(case name, key in the table, argument signature)
#define LIVE_STRING_KEYS(X)                                                                          \
  /* status item context menu and settings window */                                                \
  X(menuSettings, "menu.settings", "")                                                               \
  X(menuSupport, "menu.support", "")                                                                 \
  X(menuCheckForUpdates, "menu.check_for_updates", "")                                               \
  X(menuQuit, "menu.quit", "")                                                                       \
  X(menuShowInMixer, "menu.show_in_mixer", "")                                                       \
  X(menuTerms, "menu.terms", "")                                                                     \
  X(menuPrivacy, "menu.privacy", "")                                                                 \
  X(settingsAnalyticsSharing, "settings.analytics_sharing", "")                                      \
  X(settingsPerformanceHeading, "settings.performance.heading", "")                                  \
  X(settingsPerformanceChunkMode, "settings.performance.chunk_mode", "")                             \
  X(settingsPerformanceAutomatic, "settings.performance.automatic", "")                              \
  X(settingsPerformanceChunkOption, "settings.performance.chunk_option", "@")                        \
  X(settingsPerformanceNextStart, "settings.performance.next_start", "")                             \
  X(settingsPerformanceSourceDefault, "settings.performance.source.default", "")                     \
  X(settingsPerformanceSourceLearned, "settings.performance.source.learned", "")                     \
  X(settingsPerformanceSourceManual, "settings.performance.source.manual", "")                       \
  X(settingsPerformanceFallbackExplanation, "settings.performance.fallback_explanation", "")         \
  X(settingsPerformanceResetLearning, "settings.performance.reset_learning", "")                     \
  X(settingsPerformanceResetActiveNote, "settings.performance.reset_active_note", "")                \
  X(analyticsSharingPrompt, "analytics_sharing.prompt", "")                                          \
  /* first-run setup window */                                                                       \
  X(setupTitle, "setup.title", "")                                                                   \
  X(setupSubtitle, "setup.subtitle", "")                                                             \
  X(setupSystemAudioTitle, "setup.system_audio.title", "")                                           \
  X(setupSystemAudioDescription, "setup.system_audio.description", "")                               \
  X(setupSystemAudioEnable, "setup.system_audio.enable", "")                                         \
  X(setupSystemAudioEnabling, "setup.system_audio.enabling", "")                                     \
  X(setupSystemAudioComplete, "setup.system_audio.complete", "")                                     \
  X(setupSystemAudioDenied, "setup.system_audio.denied", "")                                         \
  X(setupReadyTitle, "setup.ready.title", "")                                                        \
  X(setupReadyDescription, "setup.ready.description", "")                                            \
  X(setupReadyOpen, "setup.ready.open", "")                                                          \
  X(setupReadyPresentationFailed, "setup.ready.presentation_failed", "")                             \
  X(setupPrivacyTitle, "setup.privacy.title", "")                                                    \
  X(setupPrivacyAnalyticsDescription, "setup.privacy.analytics_description", "")                     \
  X(setupStateCompleted, "setup.state.completed", "")                                                \
  X(setupStateCurrent, "setup.state.current", "")                                                    \
  X(setupStateNext, "setup.state.next", "")                                                          \
  /* popover header, failure notice and recovery buttons */                                          \
  X(phaseOff, "phase.off", "")                                                                       \
  X(phaseStarting, "phase.starting", "")                                                             \
  X(phaseLive, "phase.live", "")                                                                     \
  X(phaseRecovering, "phase.recovering", "")                                                         \
  X(phaseStopping, "phase.stopping", "")                                                             \
  X(phaseNeedsAttention, "phase.needs_attention", "")                                                \
  X(statusWaitingForAudio, "status.waiting_for_audio", "")                                           \
  X(statusStartingAudio, "status.starting_audio", "")                                                \
  X(failurePerformanceIncompatible, "failure.performance_incompatible", "")                          \
  X(failureInference, "failure.inference", "")                                                       \
  X(failurePermission, "failure.permission", "")                                                     \
  X(failureAudioRoute, "failure.audio_route", "")                                                    \
  X(failureModel, "failure.model", "")                                                               \
  X(failureAudioRestoration, "failure.audio_restoration", "")                                        \
  X(failureUnknown, "failure.unknown", "")                                                           \
  X(actionTryAgain, "action.try_again", "")                                                          \
  X(actionOpenSystemSettings, "action.open_system_settings", "")                                     \
  X(actionOpenSoundSettings, "action.open_sound_settings", "")                                       \
  X(actionDownloadLatestVersion, "action.download_latest_version", "")                               \
  X(actionCheckAgain, "action.check_again", "")                                                      \
  /* popover mixer */                                                                                \
  X(separationTypeHeading, "separation_type.heading", "")                                            \
  X(separationTypeFourStems, "separation_type.four_stems", "")                                       \
  X(separationTypeKaraoke, "separation_type.karaoke", "")                                            \
  X(separationTypeHelp, "separation_type.help", "")                                                  \
  X(separationTypeChangeDisabled, "separation_type.change_disabled", "")                             \
  X(mixerHeading, "mixer.heading", "")                                                               \
  X(mixerMaster, "mixer.master", "")                                                                 \
  X(mixerVocals, "mixer.vocals", "")                                                                 \
  X(mixerDrums, "mixer.drums", "")                                                                   \
  X(mixerBass, "mixer.bass", "")                                                                     \
  X(mixerInstrumental, "mixer.instrumental", "")                                                     \
  X(mixerOther, "mixer.other", "")                                                                   \
  X(mixerMute, "mixer.mute", "@")                                                                    \
  X(mixerUnmute, "mixer.unmute", "@")                                                                \
  X(mixerMuted, "mixer.muted", "")                                                                   \
  X(mixerKeyShift, "mixer.key_shift", "")                                                            \
  X(mixerPitchOriginal, "mixer.pitch.original", "")                                                  \
  X(mixerPitchSemitones, "mixer.pitch.semitones", "@")                                               \
  /* developer diagnostics section */                                                                \
  X(developerHeading, "developer.heading", "")                                                       \
  X(developerModel, "developer.model", "")                                                           \
  X(developerBackend, "developer.backend", "")                                                       \
  X(developerCurrentChunk, "developer.current_chunk", "")                                            \
  X(developerAssessment, "developer.assessment", "")                                                 \
  X(developerInference, "developer.inference", "")                                                   \
  X(developerRealtimeBudget, "developer.realtime_budget", "")                                        \
  X(developerLastFallback, "developer.last_fallback", "")                                            \
  X(developerNextStart, "developer.next_start", "")                                                  \
  X(developerEndToEndDelay, "developer.end_to_end_delay", "")                                        \
  X(developerMeasuring, "developer.measuring", "")                                                   \
  X(developerAssessmentCollecting, "developer.assessment.collecting", "uu")                          \
  X(developerAssessmentPass, "developer.assessment.pass", "uu")                                      \
  X(developerAssessmentFail, "developer.assessment.fail", "uu")                                      \
  X(developerInferencePeak, "developer.inference.peak", "@@")                                        \
  X(developerInferenceP99, "developer.inference.p99", "@@")                                          \
  X(developerBudgetHeadroom, "developer.budget.headroom", "@@")                                      \
  X(developerLatencyMeasured, "developer.latency.measured", "@")                                     \
  X(developerLatencyEstimated, "developer.latency.estimated", "@")                                   \
  X(developerReasonPerformance, "developer.reason.performance", "")                                  \
  X(developerReasonPerformanceDetail, "developer.reason.performance_detail", "@@")                   \
  X(developerReasonInferenceErrors, "developer.reason.inference_errors", "")                         \
  X(developerReasonMissingOutput, "developer.reason.missing_output", "")                         \
  /* the updater's messages */                                                                   \
  X(updateAvailableTitle, "update.available.title", "")                                          \
  X(updateAvailableMessage, "update.available.message", "@@")                                    \
  X(updateOpenReleasePage, "update.open_release_page", "")                                       \
  X(updateLater, "update.later", "")                                                             \
  X(updateUpToDateTitle, "update.up_to_date.title", "")                                          \
  X(updateUpToDateMessage, "update.up_to_date.message", "@")                                     \
  X(updateFailedTitle, "update.failed.title", "")                                                \
  X(updateFailedMessage, "update.failed.message", "")                                            \
  X(updateOk, "update.ok", "")

// The enumerators come from LIVE_STRING_KEYS in list order, without explicit values, so they count
// up from 0 without gaps: menuSettings is 0, menuSupport 1 and updateOk, the last, 106.
// liveStringKeyInfo() relies on this to use a key as an array index. Inserting a line in the
// middle of the list renumbers the keys after it, so the number is no stable identity; the raw
// text is.
enum class LiveStringKey {
// Keeps the first of the three fields and drops the other two; the comma it adds after the last
// name is allowed in an enum. The helper is undefined right after use so that its name does not
// reach the files that include this header.
#define LIVE_STRING_KEY_CASE(name, raw, arguments) name,
  // Each X(...) line turns into one enumerator, so X(menuQuit, "menu.quit", "") leaves
  // "menuQuit,". The group headings inside the list have to stay block comments: the backslashes
  // join the list into a single line, where a // comment would swallow every key after it.
  LIVE_STRING_KEYS(LIVE_STRING_KEY_CASE)
#undef LIVE_STRING_KEY_CASE
};

// One row of the key table, filled from one line of the list. The views point at string literals,
// which live as long as the program, so a copied row or view stays valid, and the struct can be
// built and compared at compile time.
struct LiveStringKeyInfo {
  // Equals the row's own index in kLiveStringKeys. Index look-ups do not read it; the search by
  // text does, to return the key of the row it matched.
  LiveStringKey key;
  // Written out in the list, not derived from the enumerator: phaseNeedsAttention has
  // "phase.needs_attention". Renaming one therefore leaves the other as it was, and a changed text
  // here must be changed in every language's table too. No two rows may share it.
  std::string_view rawValue;   // the key in the table
  // Its length is the number of arguments and its order is the order callers pass them in. "uu",
  // as in developerAssessmentPass, stands for two unsigned integers, and "@@", as in
  // developerInferencePeak, for two texts. Changing a signature means changing the callers of that
  // key and its text in every table along with it.
  std::string_view arguments;  // the argument signature described above
};

// Expands the same list as the enum, which is what keeps row n and enumerator n together; a row
// added by hand here would break that. The element type and the length are deduced from the rows.
// With inline, all source files share one array, so a reference handed out by liveStringKeyInfo()
// means the same object everywhere.
inline constexpr std::array kLiveStringKeys = {
#define LIVE_STRING_KEY_INFO(name, raw, arguments) LiveStringKeyInfo{LiveStringKey::name, raw, arguments},
    LIVE_STRING_KEYS(LIVE_STRING_KEY_INFO)
#undef LIVE_STRING_KEY_INFO
};
// A deliberate tripwire: the array takes its length from the list, so a line lost or doubled in an
// edit would otherwise change the size unnoticed. Adding one key means writing 108 here.
// kLiveStringTableEntryCount needs no such edit, as it is computed: 107 keys and 3 literal keys
// make 110.
static_assert(kLiveStringKeys.size() == 107);

namespace live_strings_detail {
// Runs at compile time for the assertion below and costs nothing in the running program. It
// compares the table texts only, because a repeated enumerator name would already be refused by
// the enum itself. The literal keys are a separate array and take no part in the comparison.
constexpr bool keysAreUnique() {
  // The inner loop starts at i + 1, so each pair is compared once, 107 * 106 / 2 = 5671
  // comparisons, and no row meets itself, which would count as a duplicate. With no rows or a
  // single one there is no pair, and the result is true.
  for (std::size_t i = 0; i < kLiveStringKeys.size(); ++i)
    for (std::size_t j = i + 1; j < kLiveStringKeys.size(); ++j)
      if (kLiveStringKeys[i].rawValue == kLiveStringKeys[j].rawValue) return false;
  return true;
}
}  // namespace live_strings_detail
// The search by text returns the first row that matches. If two keys shared a text, the later one
// could never be found that way, and converting it to text and back would yield the other key. The
// build stops with this message instead.
static_assert(live_strings_detail::keysAreUnique(), "two keys share a table text");

// Keys the views look up by their text rather than through LiveStringKey: the application's
// name, the Live switch's label and the middle dot between the legal links. Every table holds
// them too; none takes arguments.
inline constexpr std::array<std::string_view, 3> kLiveLiteralStringKeys = {"Marlo Live", "Live", "\u00B7"};

// Every entry a complete table holds: the keys above, then the literal keys.
inline constexpr std::size_t kLiveStringTableEntryCount = kLiveStringKeys.size() + kLiveLiteralStringKeys.size();

// Constant-time access, with no search. The key must be one of the enumerators: operator[] checks
// no bounds at run time, so an integer cast to LiveStringKey must lie in 0...106. The reference
// points into the shared constant table and stays valid for the whole run.
constexpr const LiveStringKeyInfo& liveStringKeyInfo(LiveStringKey key) {
  // The cast is required because an enum class does not convert to an integer by itself. phaseLive
  // is enumerator 39, for example, and row 39 holds "phase.live".
  return kLiveStringKeys[static_cast<std::size_t>(key)];
}
// The inverse of the search by text: menuQuit gives "menu.quit", and liveStringKey("menu.quit")
// gives menuQuit back. This header defines no EnumTraits table for LiveStringKey, so the text
// comes from the key's row. The result is a view of a literal, with nothing allocated and nothing
// for the caller to keep alive.
constexpr std::string_view rawValue(LiveStringKey key) { return liveStringKeyInfo(key).rawValue; }

// The key whose table text is `raw`, compared exactly.
std::optional<LiveStringKey> liveStringKey(std::string_view raw);

}  // namespace marlo
